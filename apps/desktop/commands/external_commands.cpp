// The external judge's settings: shown, saved, and the key checked.
#include "commands/rows.h"
#include "reranking/external.h"

namespace mindloft::desktop {

namespace {

namespace external = kc::reranking::external;

std::expected<Work, Answer> external_check_status(Context& cx, const Args&) {
  Services& s = cx.services;
  return Work([&s]() -> kc::Result<Json> { return external::status(KC_TRY(Context{s}.state_folder())).to_json(); });
}

std::expected<Work, Answer> save_external_check(Context& cx, const Args& args) {
  auto enabled = DESK_ARG(args.flag("enabled"));
  auto model = DESK_ARG(args.text("model"));
  auto key = DESK_ARG(args.optional_text("key"));
  Services& s = cx.services;
  return Work([&s, enabled, model, key]() -> kc::Result<Json> {
    auto state = KC_TRY(Context{s}.state_folder());
    return KC_TRY(external::save(state, enabled, model, key)).to_json();
  });
}

std::expected<Work, Answer> verify_external_key(Context& cx, const Args& args) {
  auto key = DESK_ARG(args.optional_text("key"));
  Services& s = cx.services;
  return Work([&s, key]() -> kc::Result<Json> {
    auto state = KC_TRY(Context{s}.state_folder());
    KC_TRY(external::verify_key(state, key, s.settings.external_api));
    return Json(nullptr);
  });
}

}  // namespace

std::vector<Row> external_rows() {
  return {
      {"external_check_status", Mode::inline_, std::nullopt, external_check_status},
      {"save_external_check", Mode::inline_, std::nullopt, save_external_check},
      {"verify_external_key", Mode::async, std::pair{kc::code::external_unavailable, "API 키를 확인하지 못했습니다."},
       verify_external_key},
  };
}

}  // namespace mindloft::desktop
