// The self-updater's three commands, handed to the shell's updater.
#include "commands/rows.h"

namespace mindloft::desktop {

namespace {

kc::VaultError no_updater() {
  return kc::vault::error(kc::code::update_unavailable, "이 빌드에는 업데이트를 확인할 주소가 없습니다.");
}

std::expected<Work, Answer> update_install(Context& cx, const Args&) {
  auto updater = cx.services.updater;
  return Work([updater]() -> kc::Result<Json> {
    if (!updater) return std::unexpected(no_updater());
    KC_TRY(updater->install());
    return Json(nullptr);
  });
}

std::expected<Work, Answer> update_download(Context& cx, const Args& args) {
  auto channel = DESK_ARG(args.channel("onProgress"));
  auto updater = cx.services.updater;
  return Work([updater, channel = std::move(channel)]() -> kc::Result<Json> {
    if (!updater) return std::unexpected(no_updater());
    KC_TRY(updater->download(channel));
    return Json(nullptr);
  });
}

std::expected<Work, Answer> update_check(Context& cx, const Args& args) {
  auto startup = DESK_ARG(args.flag("startup"));
  auto updater = cx.services.updater;
  return Work([updater, startup]() -> kc::Result<Json> {
    if (!updater) return std::unexpected(no_updater());
    return updater->check(startup);
  });
}

}  // namespace

std::vector<Row> update_rows() {
  return {
      {"update_install", Mode::async, std::pair{kc::code::update_unavailable, "업데이트를 설치하지 못했습니다."},
       update_install},
      {"update_download", Mode::async, std::nullopt, update_download},
      {"update_check", Mode::async, std::nullopt, update_check},
  };
}

}  // namespace mindloft::desktop
