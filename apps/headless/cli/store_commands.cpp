// review (interrupted saves waiting for a decision) and state (health, reset
// and pruning of the app's own state).
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/support.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/state_dir.h"
#include "text/unicode.h"
#include "vault/store/health.h"
#include "vault/store/registry.h"
#include "vault/store/review.h"

namespace mindloft::cli {

namespace {

namespace kc = knowledge_core;
namespace json = kc::json;
namespace text = kc::text;
namespace registry = kc::vault::registry;

constexpr std::size_t kPreviewChars = 120;
constexpr double kMiB = 1048576.0;
constexpr std::int64_t kDayMs = 86'400'000;

std::string preview(const std::optional<std::string>& s) {
  if (!s) return "(없음)";
  std::string head;
  std::size_t i = 0;
  for (std::size_t n = 0; n < kPreviewChars && i < s->size(); ++n) {
    char32_t c = text::next_code_point(*s, i);
    if (c == U'\n')
      head += "⏎";
    else
      text::append_utf8(head, c);
  }
  return std::to_string(text::count_chars(*s)) + "자: " + head;
}

std::string kind_label(std::string_view kind) {
  if (kind == "create") return "새 노트 생성";
  if (kind == "delete") return "삭제";
  return "수정";
}

std::string state_label(std::string_view state) {
  if (state == "ok") return "정상";
  if (state == "damaged") return "손상됨 — `mindloft state reset`으로 보관하고 새로 시작할 수 있습니다";
  return "새 버전의 앱이 만든 상태 — 앱을 업데이트하세요";
}

std::string one_decimal(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

Result<void> settle(const Invocation& in, Io& io, kc::SaveResolution decision) {
  std::string path = KC_TRY(in.need_text("path"));
  std::string_view wanted = path;
  while (wanted.starts_with("./")) wanted.remove_prefix(2);

  auto access = KC_TRY(open_read_only(in));
  auto pending = KC_TRY(access.pending_saves());
  std::vector<const kc::PendingSave*> matching;
  for (const auto& p : pending)
    if (p.relative_path == wanted) matching.push_back(&p);
  if (matching.empty())
    return std::unexpected(kc::vault::error(
        kc::code::not_found, "그 경로에는 검토할 저장 요청이 없습니다. `mindloft review list`로 확인하세요."));

  std::vector<std::optional<kc::DocumentSnapshot>> settled;
  for (const auto* p : matching) settled.push_back(KC_TRY(access.resolve_pending_save(p->request, decision)));

  if (in.json()) {
    std::string out = "[";
    for (std::size_t i = 0; i < settled.size(); ++i) {
      if (i) out += ",";
      out += settled[i] ? settled[i]->serialize() : "null";
    }
    return io.out(out + "]\n");
  }
  std::string out;
  for (const auto& note : settled) {
    out += std::string(wanted) + ": ";
    if (decision == kc::SaveResolution::keep_current)
      out += "지금 파일을 유지했습니다. 요청했던 내용은 앱의 미저장 기록에 남아 있습니다.\n";
    else if (!note)
      out += "요청대로 삭제했습니다. 이전 파일 내용은 앱의 미저장 기록에 남아 있습니다.\n";
    else
      out += "요청했던 내용으로 저장했습니다 (revision " + note->revision +
             "). 이전 파일 내용은 앱의 미저장 기록에 남아 있습니다.\n";
  }
  return io.out(out);
}

}  // namespace

Result<void> run_review_list(const Invocation& in, Io& io) {
  auto access = KC_TRY(open_read_only(in));
  auto pending = KC_TRY(access.pending_saves());
  if (in.json()) {
    json::Record out = json::Record::array();
    for (const auto& p : pending) out.push_back(p.to_json());
    return print_json(io, out);
  }
  if (pending.empty()) return io.out("검토할 저장 요청이 없습니다.\n");
  std::string out;
  for (const auto& p : pending) {
    out += "── " + p.relative_path + " · " + kind_label(p.kind) + " · 지금 파일: " + p.current_state + "\n";
    out += "   요청했던 내용: " + preview(p.requested) + "\n";
    out += "   저장 전 내용:   " + preview(p.before) + "\n";
    out += "   지금 파일:      " + preview(p.current) + "\n";
  }
  return io.out(out);
}

Result<void> run_review_keep(const Invocation& in, Io& io) { return settle(in, io, kc::SaveResolution::keep_current); }

Result<void> run_review_apply(const Invocation& in, Io& io) {
  return settle(in, io, kc::SaveResolution::apply_requested);
}

Result<void> run_state_status(const Invocation& in, Io& io) {
  auto access = KC_TRY(open_read_only(in));
  auto health = KC_TRY(access.state_health());
  if (in.json()) return print_json(io, health.to_json());
  std::string out = "상태 파일: " + state_label(health.state);
  if (health.message) out += " (" + *health.message + ")";
  out += "\n";
  for (const auto& q : health.quarantined) out += "보관된 손상본: " + q + "\n";
  return io.out(out);
}

Result<void> run_state_reset(const Invocation& in, Io& io) {
  auto access = KC_TRY(open_read_only(in));
  auto reset = KC_TRY(access.reset_state());
  if (in.json()) return print_json(io, reset.to_json());
  std::string out =
      "손상된 상태 파일을 " + reset.quarantine_folder + "에 보관하고 새 상태로 시작합니다. 되살릴 수 없는 것:\n";
  for (const auto& l : reset.lost) out += "- " + l + "\n";
  out += "검색 색인은 다음 `mindloft index sync`에서 다시 만듭니다.\n";
  return io.out(out);
}

Result<void> run_state_prune(const Invocation& in, Io& io) {
  auto state = KC_TRY(kc::platform::local_state_dir());
  // No state folder yet means nothing was ever registered, not a damaged
  // state; it is not created just to be listed.
  std::vector<registry::StaleVault> stale;
  auto there = kc::platform::metadata(state, true);
  if (there || !kc::platform::is_not_found(there.error())) stale = KC_TRY(registry::stale_vaults(state));
  bool remove = in.flag("yes");
  if (remove && !stale.empty()) {
    std::vector<std::string> ids;
    for (const auto& s : stale) ids.push_back(s.vault_id);
    KC_TRY(registry::remove_stale_vaults(state, ids));
  }
  if (in.json()) {
    json::Record out = json::Record::array();
    for (const auto& s : stale) out.push_back(s.to_json());
    return print_json(io, out);
  }
  if (stale.empty()) return io.out("없어진 폴더의 기록이 없습니다.\n");
  std::string out;
  std::uint64_t total = 0;
  std::int64_t now = kc::platform::unix_ms();
  for (const auto& s : stale) {
    std::uint64_t bytes = s.state_bytes + s.index_bytes;
    total += bytes;
    std::int64_t days = std::max<std::int64_t>(now - s.last_opened, 0) / kDayMs;
    out += s.root + " — " + (s.reason == "replaced" ? "다른 폴더로 바뀜" : "없음") + " · 마지막 사용 " +
           std::to_string(days) + "일 전 · " + one_decimal(static_cast<double>(bytes) / kMiB) + " MB\n";
  }
  out += std::to_string(stale.size()) + "개, " + one_decimal(static_cast<double>(total) / kMiB) + " MB" +
         (remove ? " 지웠습니다." : ". 지우려면 --yes를 붙이세요.") + "\n";
  return io.out(out);
}

}  // namespace mindloft::cli
