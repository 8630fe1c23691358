// The context pipeline, step by step: limits, search, reading, judging,
// confirmation, duplicates, series, packing, status and cost.
#include "vault/context/pipeline.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <map>

#include "platform/fault.h"
#include "reranking/calibration.h"
#include "retrieval/plan.h"
#include "text/budget.h"
#include "text/unicode.h"
#include "vault/context/dates.h"
#include "vault/context/packing.h"
#include "vault/context/render.h"

namespace knowledge_core {

namespace {

using namespace context;

constexpr std::string_view kExternalAfterJudge = "외부 확인이 답하지 않아 판단 모델의 결정대로 답했습니다: ";
constexpr std::string_view kExternalAfterSearch = "외부 확인이 답하지 않아 검색 순서대로 답했습니다: ";

bool meaning_only(const SearchHit& hit) { return hit.match_kinds == std::vector<std::string>{"semantic"}; }

bool unreadable(const VaultError& e) {
  return e.code == code::not_found || e.code == code::too_large || e.code == code::invalid_path ||
         e.code == code::invalid_encoding || e.code == code::permission_denied;
}

bool has(const std::vector<std::string>& kinds, std::string_view kind) {
  return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
}

std::string folded(std::string_view s) { return text::lowercase(text::nfc(s)); }

// The state of one call as it moves through the steps.
struct CallState {
  std::vector<Candidate> candidates;
  std::vector<OmittedNote> cards;
  std::vector<std::string> warnings;
  JudgeState judge_state = JudgeState::unavailable;
  ExternalState external_state = ExternalState::off;
};

OmittedNote card_of(const Candidate& c, OmitReason reason, bool with_score) {
  return card(c.hit, reason, with_score ? c.judge_score : std::nullopt, c.date, matched_end(c.layout, c.hit));
}

// The candidate keeps the passages the judge found good (its best one at
// least), best first, and its layout follows them.
void apply_scores(Candidate& c, const std::vector<float>& scores) {
  Layout& layout = c.layout;
  if (scores.empty()) return;
  std::optional<float> best_score;
  std::size_t best = 0;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (!std::isnan(scores[i]) && (!best_score || scores[i] > *best_score)) best_score = scores[i];
    if (std::strong_order(scores[i], scores[best]) > 0) best = i;
  }
  c.judge_score = best_score;

  std::vector<std::size_t> kept;
  for (std::size_t i = 0; i < scores.size(); ++i)
    if (i == best || scores[i] >= kKeepScore) kept.push_back(i);
  std::stable_sort(kept.begin(), kept.end(),
                   [&](std::size_t a, std::size_t b) { return std::strong_order(scores[a], scores[b]) > 0; });

  std::vector<ContextPart> parts;
  std::vector<std::string> passages;
  for (std::size_t i : kept) {
    parts.push_back(layout.parts[layout.passage_parts[i]]);
    passages.push_back(layout.passages[i]);
  }
  layout.parts = std::move(parts);
  layout.passages = std::move(passages);
  layout.passage_parts.clear();
  for (std::size_t i = 0; i < layout.parts.size(); ++i) layout.passage_parts.push_back(i);
  layout.focus_line = layout.parts.front().line_start;
  layout.focus_byte = layout.parts.front().byte_start;
  if (layout.section_parts && !layout.section_parts->empty()) {
    std::erase_if(*layout.section_parts, [&](const ContextPart& s) {
      return std::none_of(layout.parts.begin(), layout.parts.end(), [&](const ContextPart& p) {
        return p.byte_start >= s.byte_start && p.byte_end <= s.byte_end;
      });
    });
    layout.prefer_whole = prefers_whole(layout.chars, *layout.section_parts);
  }
}

// All passages of all candidates go to the judge in one call.
void judge_candidates(CallState& work, embedding::Judge& judge, const std::string& question) {
  std::vector<std::string> passages;
  for (const auto& c : work.candidates)
    passages.insert(passages.end(), c.layout.passages.begin(), c.layout.passages.end());
  if (passages.empty()) {
    work.judge_state = JudgeState::used;
    return;
  }
  auto scores = reranking::judge(judge, question, passages);
  if (scores && scores->size() != passages.size())
    scores = std::unexpected(vault::error(code::semantic_unavailable, "판단 모델이 돌려준 점수의 개수가 맞지 않습니다."));
  // A score that is not a number cannot be ranked or written out; the judge
  // that gave it is treated as one that failed.
  if (scores && std::any_of(scores->begin(), scores->end(), [](float v) { return !std::isfinite(v); }))
    scores = std::unexpected(vault::error(code::semantic_unavailable, "판단 모델이 숫자가 아닌 점수를 돌려주었습니다."));
  if (!scores) {
    work.warnings.push_back(scores.error().message);
    work.judge_state = JudgeState::failed;
    return;
  }
  std::size_t at = 0;
  for (auto& c : work.candidates) {
    std::size_t n = c.layout.passages.size();
    apply_scores(c, std::vector<float>(scores->begin() + static_cast<std::ptrdiff_t>(at),
                                       scores->begin() + static_cast<std::ptrdiff_t>(at + n)));
    at += n;
  }
  work.judge_state = JudgeState::used;
}

// Asks the external check about the candidates at `asked`; the result marks
// those it says do not answer the question.
std::vector<bool> ask_external(CallState& work, reranking::ExternalCheck* external, const std::string& question,
                               const std::vector<std::size_t>& asked, std::string_view failure_lead) {
  std::vector<bool> rejected(work.candidates.size(), false);
  if (!external || asked.empty()) return rejected;
  std::vector<std::string> texts;
  for (std::size_t i : asked) texts.push_back(work.candidates[i].layout.check_text);
  auto answers = external->check(question, texts);
  if (!answers) {
    work.warnings.push_back(std::string(failure_lead) + answers.error().message);
    work.external_state = ExternalState::failed;
    return rejected;
  }
  for (std::size_t j = 0; j < asked.size() && j < answers->size(); ++j)
    if (!(*answers)[j]) rejected[asked[j]] = true;
  work.external_state = ExternalState::used;
  return rejected;
}

// Which candidates stay, in their new order; the others become cards.
void confirm(CallState& work, const ContextRequest& request, reranking::ExternalCheck* external,
             const std::string& question, bool words_matched) {
  const std::string q = folded(text::trim_white(request.query));
  const bool literal = retrieval::plan::compile(request.query).literal_identifier_query();
  auto sure = [&](const Candidate& c) {
    if (!has(c.hit.match_kinds, "exact")) return false;
    return literal || folded(c.hit.title).find(q) != std::string::npos ||
           folded(c.hit.relative_path).find(q) != std::string::npos;
  };
  const std::size_t n = work.candidates.size();
  std::vector<std::size_t> order;

  if (work.judge_state == JudgeState::used) {
    std::vector<std::size_t> rest;
    for (std::size_t i = 0; i < n; ++i) (sure(work.candidates[i]) ? order : rest).push_back(i);
    auto score = [&](std::size_t i) {
      return work.candidates[i].judge_score.value_or(std::numeric_limits<float>::lowest());
    };
    std::stable_sort(rest.begin(), rest.end(), [&](std::size_t a, std::size_t b) { return score(a) > score(b); });
    std::vector<std::size_t> asked;
    for (std::size_t i : rest) {
      auto s = work.candidates[i].judge_score;
      if (s && *s >= kKeepScore && *s < kSureScore) asked.push_back(i);
    }
    auto rejected = ask_external(work, external, question, asked, kExternalAfterJudge);
    for (std::size_t i : rest) {
      const Candidate& c = work.candidates[i];
      if (rejected[i]) {
        work.cards.push_back(card_of(c, OmitReason::rejected, true));
      } else if (!c.judge_score || std::isnan(*c.judge_score) || *c.judge_score < kKeepScore) {
        work.cards.push_back(card_of(c, OmitReason::below, true));
      } else {
        order.push_back(i);
      }
    }
  } else if (external) {
    std::vector<std::size_t> asked;
    for (std::size_t i = 0; i < n; ++i)
      if (!sure(work.candidates[i])) asked.push_back(i);
    auto rejected = ask_external(work, external, question, asked, kExternalAfterSearch);
    for (std::size_t i = 0; i < n; ++i) {
      const Candidate& c = work.candidates[i];
      if (rejected[i]) {
        work.cards.push_back(card_of(c, OmitReason::rejected, false));
      } else if (work.external_state == ExternalState::failed && meaning_only(c.hit) && words_matched) {
        work.cards.push_back(card_of(c, OmitReason::similar, false));
      } else {
        order.push_back(i);
      }
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const Candidate& c = work.candidates[i];
      if (work.judge_state == JudgeState::failed && meaning_only(c.hit) && words_matched) {
        work.cards.push_back(card_of(c, OmitReason::similar, false));
      } else {
        order.push_back(i);
      }
    }
  }

  std::vector<Candidate> kept;
  for (std::size_t i : order) kept.push_back(std::move(work.candidates[i]));
  work.candidates = std::move(kept);
}

// A copy of a note that was judged irrelevant is irrelevant too.
void duplicates_follow(std::vector<OmittedNote>& cards) {
  std::map<std::string, OmitReason> dropped;
  for (const auto& c : cards)
    if (c.reason == OmitReason::rejected || c.reason == OmitReason::below) dropped.emplace(c.relative_path, c.reason);
  for (auto& c : cards)
    if (c.reason == OmitReason::duplicate && c.same_as)
      if (auto it = dropped.find(*c.same_as); it != dropped.end()) c.reason = it->second;
}

// Within the places a series holds, its newest members come first.
void order_series(std::vector<Candidate>& candidates) {
  std::map<std::string, std::vector<std::size_t>> series;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    series[series_key(candidates[i].hit.relative_path, candidates[i].hit.title)].push_back(i);
  for (const auto& [key, places] : series) {
    if (places.size() < 2) continue;
    std::vector<Candidate> members;
    for (std::size_t i : places) members.push_back(std::move(candidates[i]));
    std::stable_sort(members.begin(), members.end(), [](const Candidate& a, const Candidate& b) {
      if (a.date.has_value() != b.date.has_value()) return a.date.has_value();
      return a.date && *a.date > *b.date;
    });
    for (std::size_t j = 0; j < places.size(); ++j) candidates[places[j]] = std::move(members[j]);
  }
}

ContextStatus status_of(bool any_hit, const std::vector<ContextNote>& notes, const std::vector<OmittedNote>& cards) {
  if (!any_hit) return ContextStatus::none;
  bool partial =
      std::any_of(notes.begin(), notes.end(),
                  [](const ContextNote& n) {
                    return n.representation == Representation::window || n.representation == Representation::head;
                  }) ||
      std::any_of(cards.begin(), cards.end(), [](const OmittedNote& c) {
        return c.reason == OmitReason::limit || c.reason == OmitReason::unreadable || c.reason == OmitReason::budget;
      });
  if (partial) return ContextStatus::partial;
  return notes.empty() ? ContextStatus::none : ContextStatus::found;
}

}  // namespace

namespace context {

std::uint32_t effective_budget(const ContextRequest& request) {
  return request.budget ? std::clamp(*request.budget, kMinBudget, kMaxBudget) : kDefaultBudget;
}

std::uint32_t effective_limit(const ContextRequest& request) {
  if (!request.limit) return kDefaultLimit;
  return std::clamp<std::uint32_t>(*request.limit, 1, kMaxLimit);
}

}  // namespace context

Result<ContextBundle> Vault::context_checked(const ContextRequest& request, const MeaningSource& meaning,
                                             embedding::Judge* judge, reranking::ExternalCheck* external) const {
  ContextBundle bundle;
  CallState work;
  if (external) {
    bundle.external_model = external->model();
    work.external_state = ExternalState::sure;
  }
  const std::uint32_t budget = effective_budget(request);
  const std::uint32_t limit = effective_limit(request);
  const bool thinned = judge || external;

  SearchRequest search;
  search.query = request.query;
  search.question = request.intent;
  search.scope = request.path;
  search.limit = thinned ? std::max(limit, kJudgedSearchLimit) : limit;
  search.sync = request.sync;
  search.mode = request.mode;
  auto [response, ranked] = KC_TRY(search_ranked(search, meaning, /*outlier_filter=*/false, /*ranked_wanted=*/true));
  work.warnings = response.warnings;
  // Between the search and the reads the folder may change under us.
  platform::fault::point("context:searched");

  const bool words_matched =
      std::any_of(response.hits.begin(), response.hits.end(), [](const SearchHit& h) { return !meaning_only(h); });

  // Every hit read once, as it is now.
  std::map<std::string, std::string> first_with_digest;
  for (std::size_t i = 0; i < response.hits.size(); ++i) {
    SearchHit& hit = response.hits[i];
    if (!thinned && words_matched && meaning_only(hit)) {
      work.cards.push_back(card(hit, OmitReason::similar, std::nullopt, hit_date(hit), std::nullopt));
      continue;
    }
    auto note = read(hit.relative_path);
    if (!note) {
      if (!unreadable(note.error())) return std::unexpected(note.error());
      work.cards.push_back(card(hit, OmitReason::unreadable, std::nullopt, hit_date(hit), std::nullopt));
      continue;
    }
    const std::string digest = vault::digest(note->content);
    const std::string* indexed_digest = i < ranked.size() ? &ranked[i].first : nullptr;
    if (hit.source_state == "verified" && hit.revision != note->revision && indexed_digest &&
        digest != *indexed_digest)
      hit.source_state = "stale";
    auto date = note_date(hit.relative_path, hit.title, note->content, note->modified_at);
    std::optional<std::string> date_text = date ? std::optional(date->date) : std::nullopt;
    if (auto same = first_with_digest.find(digest); same != first_with_digest.end()) {
      OmittedNote c = card(hit, OmitReason::duplicate, std::nullopt, date_text, std::nullopt);
      c.same_as = same->second;
      work.cards.push_back(std::move(c));
      continue;
    }
    first_with_digest.emplace(digest, hit.relative_path);
    static const std::vector<retrieval::ChunkMatch> kNoChunks;
    const auto& chunks = i < ranked.size() ? ranked[i].second : kNoChunks;
    Candidate c;
    c.layout = layout(hit, note->content, chunks);
    c.date = std::move(date_text);
    if (date) c.date_source = date->source;
    c.hit = std::move(hit);
    c.note = std::move(*note);
    work.candidates.push_back(std::move(c));
  }

  const std::string question = retrieval::plan::question(request.intent, request.query);
  if (judge) judge_candidates(work, *judge, question);
  confirm(work, request, external, question, words_matched);
  duplicates_follow(work.cards);
  order_series(work.candidates);

  Packed packed = pack(work.candidates, limit, budget, work.cards);
  for (auto& c : packed.omitted) work.cards.push_back(std::move(c));

  std::uint64_t base = kStatusLineTokens;
  for (const auto& n : packed.notes) base += n.tokens;
  auto spare = static_cast<std::uint32_t>(base > budget ? 0 : budget - base);
  std::uint64_t used = base + text::tokens(text::weigh(render_lists_limited(work.cards, spare)));

  bundle.vault_id = id_;
  bundle.query = request.query;
  bundle.requested_mode = response.requested_mode;
  bundle.effective_mode = response.effective_mode;
  bundle.semantic_fallback = response.semantic_fallback;
  bundle.index_state = response.index_state;
  bundle.semantic_state = response.semantic_state;
  bundle.freshness = response.freshness;
  bundle.budget_tokens = budget;
  bundle.used_tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(used, UINT32_MAX));
  bundle.status = status_of(!response.hits.empty(), packed.notes, work.cards);
  bundle.judge_state = work.judge_state;
  bundle.external_state = work.external_state;
  bundle.notes = std::move(packed.notes);
  bundle.omitted = std::move(work.cards);
  bundle.warnings = std::move(work.warnings);
  return bundle;
}

}  // namespace knowledge_core
