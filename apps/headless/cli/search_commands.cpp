// search and context.
#include "cli/commands.h"
#include "cli/freshness.h"
#include "cli/judges.h"
#include "cli/support.h"
#include "indexing/index_store.h"
#include "mcp/trim.h"
#include "vault/access/headless.h"
#include "vault/context/pipeline.h"
#include "vault/maintenance/maintenance.h"
#include "vault/search/search.h"

namespace mindloft::cli {

namespace {

namespace kc = knowledge_core;

constexpr std::uint32_t kMaxLimit = 20;
// This process runs the one command and exits; measured on 10,000 notes,
// searches with a 512 KiB page cache (see indexing::set_search_cache) ended
// 5–9 ms sooner than with 16 MiB (256 KiB and 1 MiB within a millisecond of it).
constexpr std::int64_t kSearchCacheKib = 512;

Result<bool> parse_freshness(const std::optional<std::string>& value, const kc::HeadlessAccess& access) {
  if (!value) return freshness::index_may_lag(access);
  if (*value == "fast") return false;
  if (*value == "sync") return true;
  return std::unexpected(kc::vault::error(kc::code::invalid_request, "--freshness는 fast 또는 sync입니다."));
}

Result<kc::SearchMode> parse_mode(const Invocation& in) {
  auto mode = kc::parse_search_mode(KC_TRY(in.need_text("mode")));
  if (!mode)
    return std::unexpected(
        kc::vault::error(kc::code::invalid_request, "--mode는 keyword, hybrid, semantic 중 하나입니다."));
  return *mode;
}

std::string index_state_hint(const std::string& index_state) {
  if (index_state == "ready") return "";
  return "색인 상태: " + index_state + " — `mindloft index sync`로 맞출 수 있습니다.\n";
}

std::string state_mark(const std::string& state) {
  if (state == "verified") return "";
  if (state == "stale") return " (변경됨)";
  return " (확인 안 됨)";
}

// A vector cache lives for one call: the next call is another process.
kc::MeaningSource meaning(kc::TextEmbedder* embedder, kc::VectorCache& cache) {
  if (!embedder) return {};
  return kc::MeaningSource{embedder, &cache};
}

}  // namespace

Result<void> run_search(const Invocation& in, Io& io) {
  kc::indexing::set_search_cache(kSearchCacheKib);
  std::string query = KC_TRY(in.need_text("query"));
  KC_TRY(mcp::key_words(query));
  auto mode = KC_TRY(parse_mode(in));
  auto access = KC_TRY(open_read_only(in));
  bool sync = KC_TRY(parse_freshness(in.text("freshness"), access));

  kc::SearchRequest request;
  request.query = query;
  request.question = in.text("intent");
  request.scope = in.text("path");
  if (auto limit = in.u32("limit")) request.limit = std::min(*limit, kMaxLimit);
  request.sync = sync;
  request.mode = mode;

  // Without the embedding model hybrid answers by key words with its
  // warning, and semantic says it cannot.
  auto embedder = KC_TRY(embedder_for(mode));
  kc::VectorCache cache;
  auto response = KC_TRY(access.search_with(request, meaning(embedder.get(), cache)));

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
  notes += index_state_hint(response.index_state);
  io.err(notes);
  return {};
}

Result<void> run_context(const Invocation& in, Io& io) {
  kc::indexing::set_search_cache(kSearchCacheKib);
  std::string query = KC_TRY(in.need_text("query"));
  KC_TRY(mcp::key_words(query));
  auto mode = KC_TRY(parse_mode(in));
  auto access = KC_TRY(open_read_only(in));
  bool sync = KC_TRY(parse_freshness(in.text("freshness"), access));

  kc::ContextRequest request;
  request.query = query;
  request.intent = in.text("intent");
  request.path = in.text("path");
  request.limit = in.u32("limit");
  request.budget = in.u32("budget");
  request.sync = sync;
  request.mode = mode;

  auto embedder = KC_TRY(embedder_for(mode));
  kc::VectorCache cache;
  auto judge = KC_TRY(judge_for(in.flag("no_judge")));
  auto external = KC_TRY(external_for(in.flag("no_external")));
  auto bundle = KC_TRY(access.context_checked(request, meaning(embedder.get(), cache), judge.get(), external.get()));

  if (in.json()) return print_json(io, bundle.to_json());
  KC_TRY(io.out(bundle.render()));
  std::string notes;
  for (const auto& w : bundle.warnings) notes += w + "\n";
  if (bundle.status == kc::ContextStatus::partial)
    notes += "예산 약 " + std::to_string(bundle.budget_tokens) + " 토큰 중 " + std::to_string(bundle.used_tokens) +
             " 토큰을 썼습니다. 빠진 노트와 절은 `mindloft read`로 읽을 수 있습니다.\n";
  notes += index_state_hint(bundle.index_state);
  io.err(notes);
  return {};
}

}  // namespace mindloft::cli
