// core_status, and the commands that bring folders into the window or clean
// up the registry of vaults.
#include <algorithm>

#include "commands/rows.h"
#include "status.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/registry.h"

namespace mindloft::desktop {

namespace {

namespace registry = kc::vault::registry;

Json vault_info(const kc::Vault& v) {
  Json j;
  j["vaultId"] = v.id();
  j["name"] = v.name();
  return j;
}

std::expected<Work, Answer> core_status(Context&, const Args&) {
  return Work([]() -> kc::Result<Json> { return Json::parse(kc::status().serialize()); });
}

std::expected<Work, Answer> open_folder(Context& cx, const Args& args) {
  auto previous_id = DESK_ARG(args.optional_text("previousVaultId"));
  std::optional<kc::Vault> previous;
  if (previous_id) previous = DESK_CHECK(cx.services.vaults.authorized(*previous_id));
  Services& s = cx.services;
  return Work([&s, previous]() -> kc::Result<Json> {
    std::optional<PickedFolder> picked;
    try {
      if (!s.picker) throw std::runtime_error("no folder dialog");
      picked = s.picker->pick();
    } catch (...) {
      return std::unexpected(kc::vault::error(kc::code::io_error, "폴더 선택에 실패했습니다."));
    }
    if (!picked) return Json(nullptr);
    if (!picked->path) return std::unexpected(kc::vault::error(kc::code::invalid_path, "로컬 폴더를 선택하세요."));
    auto state = KC_TRY(Context{s}.state_folder());

    auto opened = KC_TRY(kc::Vault::open(*picked->path, state));
    KC_TRY(kc::Vault::reset_folder_indexes(opened, previous ? &*previous : nullptr));
    KC_TRY(opened.remember());
    Json info = vault_info(opened);
    s.semantic.vectors->clear();
    KC_TRY(s.vaults.insert(opened));
    return info;
  });
}

std::expected<Work, Answer> restore_folder(Context& cx, const Args&) {
  Services& s = cx.services;
  return Work([&s]() -> kc::Result<Json> {
    auto state = KC_TRY(Context{s}.state_folder());
    auto restored = KC_TRY(kc::Vault::restore(state));
    if (!restored) return Json(nullptr);
    Json info = vault_info(*restored);
    KC_TRY(s.vaults.insert(*restored));
    return info;
  });
}

bool among(const std::vector<std::string>& ids, std::string_view id) {
  return std::ranges::find(ids, id) != ids.end();
}

std::expected<Work, Answer> stale_vaults(Context& cx, const Args&) {
  auto open = DESK_CHECK(cx.services.vaults.open_ids());
  Services& s = cx.services;
  return Work([&s, open]() -> kc::Result<Json> {
    auto state = KC_TRY(Context{s}.state_folder());
    auto stale = KC_TRY(registry::stale_vaults(state));
    std::erase_if(stale, [&](const registry::StaleVault& v) { return among(open, v.vault_id); });
    return json_of_list(stale);
  });
}

std::expected<Work, Answer> remove_stale_vaults(Context& cx, const Args& args) {
  auto ids = DESK_ARG(args.text_list("vaultIds"));
  auto open = DESK_CHECK(cx.services.vaults.open_ids());
  // A folder open in this window is never removed, whatever the interface asks.
  std::erase_if(ids, [&](const std::string& id) { return among(open, id); });
  Services& s = cx.services;
  return Work([&s, ids]() -> kc::Result<Json> {
    auto state = KC_TRY(Context{s}.state_folder());
    return json_of_list(KC_TRY(registry::remove_stale_vaults(state, ids)));
  });
}

}  // namespace

std::vector<Row> folder_rows() {
  return {
      {"core_status", Mode::inline_, std::nullopt, core_status},
      {"open_folder", Mode::async, std::pair{kc::code::io_error, "폴더 열기에 실패했습니다."}, open_folder},
      {"restore_folder", Mode::async, std::pair{kc::code::io_error, "지난번에 연 폴더를 확인하지 못했습니다."},
       restore_folder},
      {"stale_vaults", Mode::async, std::pair{kc::code::io_error, "폴더 기록을 확인하지 못했습니다."}, stale_vaults},
      {"remove_stale_vaults", Mode::async, std::pair{kc::code::io_error, "폴더 기록을 지우지 못했습니다."},
       remove_stale_vaults},
  };
}

}  // namespace mindloft::desktop
