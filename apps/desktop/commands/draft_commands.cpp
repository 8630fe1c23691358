// Crash-recovery drafts, interrupted saves and the health of the state.
#include "commands/rows.h"
#include "vault/store/drafts.h"
#include "vault/store/health.h"
#include "vault/store/review.h"

namespace mindloft::desktop {

namespace {

Json snapshot_or_null(const std::optional<kc::DocumentSnapshot>& s) {
  return s ? Json(s->to_record()) : Json(nullptr);
}

std::expected<Work, Answer> checkpoint_draft(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  const auto* value = DESK_ARG(args.value("record"));
  auto record = kc::DraftRecord::read(*value);
  if (!record) return std::unexpected(args.wrong("record"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, record = std::move(*record)]() -> kc::Result<Json> {
    KC_TRY(v.checkpoint(record));
    return Json(nullptr);
  });
}

std::expected<Work, Answer> list_drafts(Context& cx, const Args& args) {
  auto v = DESK_CHECK(cx.services.vaults.authorized(DESK_ARG(args.text("vaultId"))));
  return Work([v]() -> kc::Result<Json> { return json_of_list(KC_TRY(v.drafts())); });
}

std::expected<Work, Answer> discard_draft(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto draft = DESK_ARG(args.text("id"));
  auto sequence = DESK_ARG(args.u32("sequence"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, draft, sequence]() -> kc::Result<Json> {
    KC_TRY(v.discard_draft(draft, sequence));
    return Json(nullptr);
  });
}

std::expected<Work, Answer> pending_saves(Context& cx, const Args& args) {
  auto v = DESK_CHECK(cx.services.vaults.authorized(DESK_ARG(args.text("vaultId"))));
  return Work([v]() -> kc::Result<Json> { return json_of_list(KC_TRY(v.pending_saves())); });
}

std::expected<Work, Answer> resolve_pending_save(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto request = DESK_ARG(args.text("request"));
  auto resolution_text = DESK_ARG(args.text("resolution"));
  kc::SaveResolution resolution;
  if (resolution_text == "keep-current")
    resolution = kc::SaveResolution::keep_current;
  else if (resolution_text == "apply-requested")
    resolution = kc::SaveResolution::apply_requested;
  else
    return std::unexpected(args.wrong("resolution"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, request, resolution]() -> kc::Result<Json> {
    return snapshot_or_null(KC_TRY(v.resolve_pending_save(request, resolution)));
  });
}

std::expected<Work, Answer> state_health(Context& cx, const Args& args) {
  auto v = DESK_CHECK(cx.services.vaults.authorized(DESK_ARG(args.text("vaultId"))));
  return Work([v]() -> kc::Result<Json> { return KC_TRY(v.state_health()).to_json(); });
}

std::expected<Work, Answer> reset_state(Context& cx, const Args& args) {
  auto v = DESK_CHECK(cx.services.vaults.authorized(DESK_ARG(args.text("vaultId"))));
  return Work([v]() -> kc::Result<Json> { return KC_TRY(v.reset_state()).to_json(); });
}

std::expected<Work, Answer> saved_attempt(Context& cx, const Args& args) {
  auto id = DESK_ARG(args.text("vaultId"));
  auto path = DESK_ARG(args.text("path"));
  const auto* value = DESK_ARG(args.value("attempt"));
  auto attempt = kc::read_save_attempt(*value);
  if (!attempt) return std::unexpected(args.wrong("attempt"));
  auto v = DESK_CHECK(cx.services.vaults.authorized(id));
  return Work([v, path, attempt = std::move(*attempt)]() -> kc::Result<Json> {
    return snapshot_or_null(KC_TRY(v.saved_attempt(path, attempt)));
  });
}

}  // namespace

std::vector<Row> draft_rows() {
  using kc::code::io_error;
  return {
      {"checkpoint_draft", Mode::async, std::pair{io_error, "복구용 편집 기록을 저장하지 못했습니다."}, checkpoint_draft},
      {"list_drafts", Mode::async, std::pair{io_error, "복구용 편집 기록을 읽지 못했습니다."}, list_drafts},
      {"discard_draft", Mode::async, std::pair{io_error, "복구 기록을 정리하지 못했습니다."}, discard_draft},
      {"pending_saves", Mode::async, std::pair{io_error, "검토할 저장 요청을 읽지 못했습니다."}, pending_saves},
      {"resolve_pending_save", Mode::async, std::pair{io_error, "저장 요청을 정리하지 못했습니다."},
       resolve_pending_save},
      {"state_health", Mode::async, std::pair{io_error, "상태 파일을 확인하지 못했습니다."}, state_health},
      {"reset_state", Mode::async, std::pair{io_error, "상태 파일을 정리하지 못했습니다."}, reset_state},
      {"saved_attempt", Mode::async, std::pair{io_error, "저장 결과를 확인하지 못했습니다."}, saved_attempt},
  };
}

}  // namespace mindloft::desktop
