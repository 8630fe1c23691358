// search.
#include "cli/commands.h"
#include "cli/support.h"
#include "mcp/trim.h"
#include "platform/clock.h"
#include "vault/access/headless.h"
#include "vault/maintenance/maintenance.h"
#include "vault/search/search.h"

namespace mindloft::cli {

namespace {

namespace kc = knowledge_core;

constexpr std::uint32_t kMaxLimit = 20;
constexpr double kLagMs = 300000.0;

// Whether the vault should be checked for changes before searching: its
// index status cannot be read, it was never reconciled, or not in the last
// five minutes.
bool index_may_lag(const kc::HeadlessAccess& access) {
  auto status = access.index_status();
  if (!status || !status->last_reconciled_at) return true;
  return static_cast<double>(kc::platform::unix_ms()) - *status->last_reconciled_at > kLagMs;
}

Result<bool> parse_freshness(const std::optional<std::string>& value, const kc::HeadlessAccess& access) {
  if (!value) return index_may_lag(access);
  if (*value == "fast") return false;
  if (*value == "sync") return true;
  return std::unexpected(kc::vault::error(kc::code::invalid_request, "--freshness는 fast 또는 sync입니다."));
}

std::string state_mark(const std::string& state) {
  if (state == "verified") return "";
  if (state == "stale") return " (변경됨)";
  return " (확인 안 됨)";
}

}  // namespace

Result<void> run_search(const Invocation& in, Io& io) {
  std::string query = KC_TRY(in.need_text("query"));
  KC_TRY(mcp::key_words(query));
  std::string mode_text = KC_TRY(in.need_text("mode"));
  auto mode = kc::parse_search_mode(mode_text);
  if (!mode)
    return std::unexpected(
        kc::vault::error(kc::code::invalid_request, "--mode는 keyword, hybrid, semantic 중 하나입니다."));
  auto access = KC_TRY(open_read_only(in));
  bool sync = KC_TRY(parse_freshness(in.text("freshness"), access));

  kc::SearchRequest request;
  request.query = query;
  request.question = in.text("intent");
  request.scope = in.text("path");
  if (auto limit = in.u32("limit")) request.limit = std::min(*limit, kMaxLimit);
  request.sync = sync;
  request.mode = *mode;

  // The local embedding model is not part of this build of the program, so
  // meaning is never available here: hybrid answers by key words with its
  // warning, semantic says it cannot.
  auto response = KC_TRY(access.search_with(request, kc::MeaningSource{}));

  if (in.json()) return print_json(io, mcp::slim_search(response.to_value()));
  std::string out;
  for (const auto& hit : response.hits) {
    out += hit.relative_path + state_mark(hit.source_state);
    if (hit.match_kinds == std::vector<std::string>{"semantic"}) out += " (비슷한 노트)";
    out += "\n";
    if (!hit.evidence.empty())
      out += "  " + std::to_string(hit.evidence.front().line_start) + ": " + hit.evidence.front().excerpt + "\n";
  }
  KC_TRY(io.out(out));
  std::string notes;
  for (const auto& w : response.warnings) notes += w + "\n";
  if (response.index_state != "ready")
    notes += "색인 상태: " + response.index_state + " — `mindloft index sync`로 맞출 수 있습니다.\n";
  io.err(notes);
  return {};
}

}  // namespace mindloft::cli
