#include "retrieval/ranking.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>
#include <unordered_set>

#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::retrieval {

namespace {

constexpr std::size_t kNameStageNotes = 500;
constexpr int kStandaloneReads = 4000;
constexpr std::size_t kFirstStandaloneBatch = 32;  // chunks; doubles per batch
constexpr double kPhraseBonus = 100.0;
// A short identifier met as a whole term scores this plus the best field it stands in.
constexpr double kTermFieldBase = -2.0;

template <class T>
sql::Expected<T> fail(const sql::Error& e) {
  return std::unexpected(e);
}

// Phrases of a match expression as the plan writes them: one per quoted
// string (its forms are quoted strings, OR and parentheses).
std::size_t quoted_strings(std::string_view expr) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < expr.size(); ++i) {
    if (expr[i] != '"') continue;
    ++n;
    for (++i; i < expr.size(); ++i)
      if (expr[i] == '"') {
        if (i + 1 < expr.size() && expr[i + 1] == '"') ++i;
        else break;
      }
  }
  return n;
}

// The notes admitted so far, by note id. Unordered: every stage that walks
// them orders what it takes by (score, note) or reads each note alone.
using Admitted = std::unordered_map<std::int64_t, Scored>;

Scored& take(Admitted& scored, std::int64_t note, std::uint8_t tier) {
  auto [it, fresh] = scored.try_emplace(note);
  if (fresh) it->second.tier = tier;
  return it->second;
}

using ChunkScores = std::vector<std::pair<std::int64_t, double>>;

bool chunk_before(const std::pair<std::int64_t, double>& e, std::int64_t chunk) { return e.first < chunk; }

// The chunk's score, a new one 0.0.
double& score_at(ChunkScores& chunks, std::int64_t chunk) {
  auto it = std::lower_bound(chunks.begin(), chunks.end(), chunk, chunk_before);
  if (it == chunks.end() || it->first != chunk) it = chunks.insert(it, {chunk, 0.0});
  return it->second;
}

// Each of `added` not in the list yet comes in with `score`; the chunks
// there keep theirs.
void add_absent(ChunkScores& chunks, const std::vector<std::int64_t>& added, double score) {
  const std::size_t before = chunks.size();
  for (auto c : added) chunks.emplace_back(c, score);
  if (chunks.size() == before) return;
  // Stable: a chunk already there stands before its newcomers and stays.
  std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  chunks.erase(std::unique(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
               chunks.end());
}

}  // namespace

bool ranks_before(const std::pair<std::int64_t, Scored>& a, const std::pair<std::int64_t, Scored>& b) {
  if (a.second.tier != b.second.tier) return a.second.tier < b.second.tier;
  auto c = std::strong_order(a.second.score, b.second.score);
  if (c != 0) return c < 0;
  return a.first < b.first;
}

namespace {

// One ranking of one plan: the stages in the order they refine the list.
// Each stage reads what the earlier ones left in `scored_`.
class Ranking {
 public:
  Ranking(indexing::IndexReader index, const QueryPlan& plan, const std::optional<std::string>& scope,
          bool with_matches, std::optional<std::size_t> settle = std::nullopt)
      : index_(index), plan_(plan), scope_(scope), with_matches_(with_matches), settle_(settle),
        words_(plan.word_count()) {}

  // After run(): how many of the ranked notes stand in their final places
  // (with their whole chunk lists) when a stage stopped early.
  std::size_t settled(const Ranked& ranked) const {
    if (cut_)  // the standalone stage: the notes of tiers 0 and 1
      return static_cast<std::size_t>(
          std::find_if(ranked.begin(), ranked.end(), [](const auto& e) { return e.second.tier > 1; }) - ranked.begin());
    if (boundary_)  // the identifier walk: tier 0, and tier 1 scoring better than every hit left
      return static_cast<std::size_t>(std::find_if(ranked.begin(), ranked.end(), [&](const auto& e) {
                                        return !(e.second.tier == 0 ||
                                                 (e.second.tier == 1 && std::strong_order(e.second.score, *boundary_) < 0));
                                      }) -
                                      ranked.begin());
    return ranked.size();
  }

  sql::Expected<Ranked> run() {
    if (!plan_.terms.empty())
      if (auto r = keyword_stage(); !r) return fail<Ranked>(r.error());
    if (!plan_.identifiers.empty() || !plan_.terms.empty())
      if (auto r = name_stage(); !r) return fail<Ranked>(r.error());
    if (!plan_.standalone.empty() && words_ == 1)
      if (auto r = standalone_stage(); !r) return fail<Ranked>(r.error());
    if (settle_ && plan_.terms.empty() && plan_.identifiers.size() == 1 &&
        text::count_chars(plan_.identifiers.front()) > 2) {
      if (auto r = settled_identifier_stage(plan_.identifiers.front()); !r) return fail<Ranked>(r.error());
    } else if (!plan_.identifiers.empty()) {
      if (auto r = identifier_stage(); !r) return fail<Ranked>(r.error());
    }
    if (!plan_.identity_key.empty())
      if (auto r = identity_stage(); !r) return fail<Ranked>(r.error());
    Ranked ranked(std::make_move_iterator(scored_.begin()), std::make_move_iterator(scored_.end()));
    scored_.clear();
    std::sort(ranked.begin(), ranked.end(), ranks_before);
    return ranked;
  }

 private:
  using Hits = std::vector<ChunkHit>;

  bool short_query() const { return words_ == 2 || words_ == 3; }

  // One plan asks some expressions twice (a one-term query's term forms are
  // also its combined forms); each is run once. A list asked without scores
  // is served by a scored one of the same expression.
  sql::Expected<Hits> scored_hits(FtsTable table, const std::string& match) {
    auto& slot = asked_[{table, match}];
    if (slot.hits && slot.scored) return *slot.hits;
    auto hits = index_.chunk_hits(table, match, scope_);
    if (hits) slot = Asked{*hits, true};
    return hits;
  }
  sql::Expected<Hits> matching(FtsTable table, const std::string& match) {
    auto& slot = asked_[{table, match}];
    if (slot.hits) return *slot.hits;
    auto hits = index_.matching_chunks(table, match, scope_);
    if (hits) slot = Asked{*hits, false};
    return hits;
  }

  // ---- 1. keyword stage ----

  sql::Expected<void> keyword_stage() {
    auto any = combined_forms();
    // Both tables' scans at once.
    std::vector<FormScan> scans;
    if (any.morph) scans.push_back(form_scan(FtsTable::morph, *any.morph, &Term::morph));
    if (any.exact) scans.push_back(form_scan(FtsTable::exact, *any.exact, &Term::exact));
    if (auto r = scan_forms(std::move(scans)); !r) return r;
    // The combined lists first: for a one-term query they also serve as the
    // term's own lists.
    auto hits = combined_hits(any);
    if (!hits) return std::unexpected(hits.error());
    auto weights = term_weights();
    if (!weights) return std::unexpected(weights.error());
    auto content = content_chunks(any);
    if (!content) return std::unexpected(content.error());
    admit(*hits, *weights, *content);
    if (short_query()) {
      promote_covering();
      if (auto r = phrase_bonus(); !r) return r;
    }
    return {};
  }

  // The combined form and every term's own form of one table, asked of one
  // scan; they are then asked no more.
  struct FormScan {
    indexing::IndexReader::KeptScan scan;
    std::vector<const std::string*> forms;  // each term's own form of the table
  };
  FormScan form_scan(FtsTable table, const std::string& combined, std::optional<std::string> Term::*form) const {
    std::vector<std::pair<const std::string*, std::size_t>> ranges;  // form, its first phrase
    std::size_t phrases = 0;
    for (const auto& t : plan_.terms) {
      if (!(t.*form)) continue;
      ranges.emplace_back(&*(t.*form), phrases);
      phrases += quoted_strings(*(t.*form));
    }
    FormScan out;
    // The combined list: every row, best first by bm25 of the whole form.
    std::vector<indexing::PhraseList> lists{{0, phrases, ~0u, false, true}};
    // The other forms are read for their notes only: up to the cap their
    // rows as they come, above it the best by their own scores. One term's
    // form is the combined one: same rows, same scores.
    if (ranges.size() > 1)
      for (std::size_t i = 0; i < ranges.size(); ++i) {
        std::size_t end = i + 1 < ranges.size() ? ranges[i + 1].second : phrases;
        lists.push_back({ranges[i].second, end, ~0u, false, false});
      }
    for (const auto& r : ranges) out.forms.push_back(r.first);
    // The content filter keeps the rows where some phrase stands in a
    // heading or the body; up to the cap they are all the list there is,
    // above it the best by bm25 within those columns.
    if (with_matches_) lists.push_back({0, phrases, table == FtsTable::morph ? 0b1100u : 0b100u, true, false});
    out.scan = {table, combined, scope_, std::move(lists), phrases};
    return out;
  }

  sql::Expected<void> scan_forms(std::vector<FormScan> scans) {
    std::vector<indexing::IndexReader::KeptScan> asked;
    for (auto& s : scans) asked.push_back(std::move(s.scan));
    auto answers = index_.kept_scans(asked);
    if (!answers) return std::unexpected(answers.error());
    for (std::size_t i = 0; i < scans.size(); ++i) take_forms(asked[i], scans[i].forms, (*answers)[i]);
    return {};
  }

  void take_forms(const indexing::IndexReader::KeptScan& scan, const std::vector<const std::string*>& forms,
                  indexing::IndexReader::KeptLists& answer) {
    // Should FTS5 leave out a phrase (one with no token in it, say), the
    // phrases cannot be told apart; each form is then asked on its own.
    if (!answer) return;
    const FtsTable table = scan.table;
    const std::string& combined = scan.match;
    auto& kept = *answer;
    auto& all = asked_[{table, combined}] = Asked{std::move(kept[0].hits), true};
    if (forms.size() == 1) asked_[{table, *forms[0]}] = Asked{all};
    std::size_t next = 1;
    if (forms.size() > 1)
      for (const auto* term_form : forms) {
        auto& list = kept[next++];
        asked_[{table, *term_form}] = Asked{std::move(list.hits), list.scored};
      }
    if (with_matches_) {
      auto& list = kept[next];
      asked_[{table, content_form(table, combined)}] = Asked{std::move(list.hits), list.scored};
    }
  }

  static std::string content_form(FtsTable table, const std::string& combined) {
    return (table == FtsTable::morph ? "{headings body}: (" : "{body}: (") + combined + ")";
  }

  struct Forms {
    std::optional<std::string> morph, exact;
  };
  // Every term's forms joined by OR, per table.
  Forms combined_forms() const {
    std::vector<std::string> morph_forms, exact_forms;
    for (const auto& t : plan_.terms) {
      if (t.morph) morph_forms.push_back(*t.morph);
      if (t.exact) exact_forms.push_back(*t.exact);
    }
    Forms out;
    if (!morph_forms.empty()) out.morph = text::join(morph_forms, " OR ");
    if (!exact_forms.empty()) out.exact = text::join(exact_forms, " OR ");
    return out;
  }

  // The scored hits of the combined forms; trigram scores count half.
  sql::Expected<Hits> combined_hits(const Forms& any) {
    Hits hits;
    if (any.morph) {
      auto h = scored_hits(FtsTable::morph, *any.morph);
      if (!h) return h;
      hits = std::move(*h);
    }
    if (any.exact) {
      auto h = scored_hits(FtsTable::exact, *any.exact);
      if (!h) return h;
      for (auto& x : *h) {
        x.score *= 0.5;
        hits.push_back(x);
      }
    }
    return hits;
  }

  struct Weights {
    // note -> bit t: it matched term t (a compiled plan has at most 32 terms)
    std::unordered_map<std::int64_t, std::uint64_t> matched_terms;
    std::vector<double> idf;
    double total = 0;
  };
  // Which notes match which terms, and each term's inverse document
  // frequency within the scope.
  sql::Expected<Weights> term_weights() {
    Weights w;
    std::vector<double> df(plan_.terms.size(), 0.0);
    for (std::size_t t = 0; t < plan_.terms.size(); ++t) {
      const Term& term = plan_.terms[t];
      for (auto [table, expr] : {std::pair{FtsTable::morph, &term.morph}, std::pair{FtsTable::exact, &term.exact}}) {
        if (!*expr) continue;
        auto hits = matching(table, **expr);
        if (!hits) return fail<Weights>(hits.error());
        const std::uint64_t bit = std::uint64_t{1} << t;
        for (const auto& h : *hits) {
          auto& terms = w.matched_terms[h.note];
          if (!(terms & bit)) df[t] += 1;
          terms |= bit;
        }
      }
    }
    auto n_notes = index_.note_count(scope_);
    if (!n_notes) return fail<Weights>(n_notes.error());
    const double n = static_cast<double>(*n_notes);
    w.idf.resize(plan_.terms.size());
    for (std::size_t t = 0; t < plan_.terms.size(); ++t) {
      w.idf[t] = std::log(n / std::max(df[t], 1.0) + 1.0);
      w.total += w.idf[t];
    }
    return w;
  }

  // Chunks that matched in heading or body text (not only title or path),
  // sorted.
  sql::Expected<std::vector<std::int64_t>> content_chunks(const Forms& any) {
    std::vector<std::int64_t> content;
    if (!with_matches_) return content;
    if (any.morph) {
      auto h = matching(FtsTable::morph, content_form(FtsTable::morph, *any.morph));
      if (!h) return fail<std::vector<std::int64_t>>(h.error());
      for (const auto& x : *h) content.push_back(x.chunk);
    }
    if (any.exact) {
      auto h = matching(FtsTable::exact, content_form(FtsTable::exact, *any.exact));
      if (!h) return fail<std::vector<std::int64_t>>(h.error());
      for (const auto& x : *h) content.push_back(x.chunk);
    }
    std::sort(content.begin(), content.end());
    return content;
  }

  // Notes whose matched terms carry at least half the query's weight come
  // in, scored by their best chunk.
  void admit(const Hits& hits, const Weights& w, const std::vector<std::int64_t>& content) {
    std::vector<std::size_t> required;
    bool any_content = std::any_of(plan_.terms.begin(), plan_.terms.end(), [](const Term& t) { return t.content; });
    for (std::size_t t = 0; t < plan_.terms.size(); ++t)
      if (!(short_query() && any_content) || plan_.terms[t].content) required.push_back(t);

    // admit() is the first stage: every note's chunk lists start here. A
    // note's hits are gathered as they come and summed per chunk, in the
    // order they came, once all are in.
    scored_.reserve(scored_.size() + hits.size());
    for (const auto& h : hits) {
      double matched = 1e-9;
      auto it = w.matched_terms.find(h.note);
      if (it != w.matched_terms.end()) {
        matched = 0;
        for (std::size_t t = 0; t < w.idf.size(); ++t)
          if (it->second >> t & 1) matched += w.idf[t];
        matched += 1e-9;
      }
      if (matched < 0.5 * w.total) continue;
      Scored& s = take(scored_, h.note, 5);
      s.keyword = true;
      if (std::binary_search(content.begin(), content.end(), h.chunk)) s.content_chunks.push_back(h.chunk);
      s.covers_required = it != w.matched_terms.end() &&
                          std::all_of(required.begin(), required.end(),
                                      [&](std::size_t t) { return (it->second >> t & 1) != 0; });
      s.chunks.emplace_back(h.chunk, h.score);
    }
    for (auto& [_, s] : scored_) {
      sum_per_chunk(s.chunks);
      std::sort(s.content_chunks.begin(), s.content_chunks.end());
      s.content_chunks.erase(std::unique(s.content_chunks.begin(), s.content_chunks.end()), s.content_chunks.end());
      s.score = 0.0;
      for (const auto& [c, v] : s.chunks) s.score = std::min(s.score, v);
    }
  }

  // Hits gathered in arrival order made one entry per chunk, their scores
  // added up from 0.0 in that order.
  static void sum_per_chunk(ChunkScores& chunks) {
    std::stable_sort(chunks.begin(), chunks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t out = 0;
    for (std::size_t i = 0; i < chunks.size();) {
      double sum = 0.0;
      std::size_t j = i;
      for (; j < chunks.size() && chunks[j].first == chunks[i].first; ++j) sum += chunks[j].second;
      chunks[out++] = {chunks[i].first, sum};
      i = j;
    }
    chunks.resize(out);
  }

  void promote_covering() {
    for (auto& [_, s] : scored_)
      if (s.tier == 5 && s.covers_required) s.tier = 4;
  }

  // Notes holding the query's words in order, as a phrase.
  sql::Expected<void> phrase_bonus() {
    Hits phrase_hits;
    if (auto p = plan_.phrase_morph()) {
      auto h = matching(FtsTable::morph, *p);
      if (!h) return std::unexpected(h.error());
      phrase_hits = std::move(*h);
    }
    if (auto p = plan_.phrase_verbatim()) {
      auto h = matching(FtsTable::exact, *p);
      if (!h) return std::unexpected(h.error());
      phrase_hits.insert(phrase_hits.end(), h->begin(), h->end());
    }
    for (const auto& h : phrase_hits) {
      auto it = scored_.find(h.note);
      if (it == scored_.end()) continue;
      it->second.phrase = true;
      it->second.tier = std::min<std::uint8_t>(it->second.tier, 3);
      score_at(it->second.chunks, h.chunk) -= kPhraseBonus;
    }
    return {};
  }

  // ---- 2. name stage: the best notes whose title or file name the query names ----

  sql::Expected<void> name_stage() {
    std::vector<std::pair<double, std::int64_t>> candidates;
    for (const auto& [note, s] : scored_)
      if (s.tier > 2) candidates.emplace_back(s.score, note);
    // Which notes are the best matters, not their order.
    if (candidates.size() > kNameStageNotes) {
      std::nth_element(candidates.begin(), candidates.begin() + kNameStageNotes, candidates.end(),
                       [](const auto& a, const auto& b) {
                         auto c = std::strong_order(a.first, b.first);
                         return c != 0 ? c < 0 : a.second < b.second;
                       });
      candidates.resize(kNameStageNotes);
    }
    std::vector<std::int64_t> notes;
    for (const auto& [_, note] : candidates) notes.push_back(note);
    auto names = index_.titles_and_paths(notes);
    if (!names) return std::unexpected(names.error());
    for (const auto& [note, named] : *names) {
      const auto& [title, path] = named;
      std::size_t slash = path.rfind('/');
      std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
      if (plan_.names(title, file)) scored_[note].tier = std::min<std::uint8_t>(scored_[note].tier, 2);
    }
    return {};
  }

  // ---- 3. standalone stage: chunks where the one word stands alone ----

  // Notes are visited in the order they would rank once promoted (score,
  // then note id), so the read cap goes to the best of them; each note's
  // chunks in id order. For a caller taking `settle_` notes the stage stops
  // once that many were promoted: a note visited later ranks after them even
  // if it would pass.
  sql::Expected<void> standalone_stage() {
    std::vector<std::pair<double, std::int64_t>> notes;
    notes.reserve(scored_.size());
    for (const auto& [note, s] : scored_) notes.emplace_back(s.score, note);
    std::sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) {
      auto c = std::strong_order(a.first, b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    });
    const bool may_stop = settle_ && plan_.identifiers.empty();
    std::size_t reads = 0, promoted = 0, next = 0, batch = kFirstStandaloneBatch;
    while (next < notes.size() && reads < static_cast<std::size_t>(kStandaloneReads)) {
      // A batch of whole notes (the cap may cut the last), texts read at once.
      std::vector<std::pair<std::int64_t, std::int64_t>> visits;  // (note, chunk)
      std::vector<std::int64_t> chunks;
      for (; next < notes.size() && visits.size() < batch; ++next) {
        for (const auto& [c, _] : scored_[notes[next].second].chunks) {
          if (reads + visits.size() >= static_cast<std::size_t>(kStandaloneReads)) break;
          visits.emplace_back(notes[next].second, c);
          chunks.push_back(c);
        }
      }
      reads += visits.size();
      batch *= 2;
      auto texts = index_.titles_and_bodies(chunks);
      if (!texts) return std::unexpected(texts.error());
      for (std::size_t v = 0; v < visits.size(); ++v) {
        const auto [note, c] = visits[v];
        Scored& s = scored_[note];
        if (auto text = texts->find(c); text != texts->end()) {
          bool all = std::all_of(plan_.standalone.begin(), plan_.standalone.end(),
                                 [&](const Standalone& w) { return w.stands_in(text->second); });
          if (all) {
            s.tier = std::min<std::uint8_t>(s.tier, 1);
            score_at(s.chunks, c) -= kPhraseBonus;
          }
        }
        bool note_done = v + 1 == visits.size() || visits[v + 1].first != note;
        if (!note_done || s.tier != 1) continue;
        if (may_stop && ++promoted >= *settle_) {
          cut_ = true;
          return {};
        }
      }
    }
    return {};
  }

  // ---- 4. identifier stage ----

  struct Found {
    double score = 0.0;
    std::vector<std::int64_t> chunks;
  };
  // Notes holding a long identifier verbatim: trigram hits confirmed in
  // their text.
  sql::Expected<std::map<std::int64_t, Found>> long_identifier(const std::string& id) {
    std::map<std::int64_t, Found> found;
    auto hits = scored_hits(FtsTable::exact, quote(id));
    if (!hits) return fail<std::map<std::int64_t, Found>>(hits.error());
    std::vector<std::int64_t> chunks;
    for (const auto& h : *hits) chunks.push_back(h.chunk);
    auto texts = index_.chunk_texts(chunks);
    if (!texts) return fail<std::map<std::int64_t, Found>>(texts.error());
    for (const auto& h : *hits) confirm(h, *texts, id, found);
    return found;
  }
  // Adds the hit to `found` when its chunk holds the identifier.
  static void confirm(const ChunkHit& h, const std::unordered_map<std::int64_t, indexing::ChunkTexts>& texts,
                      const std::string& id, std::map<std::int64_t, Found>& found) {
    auto text = texts.find(h.chunk);
    if (text == texts.end()) return;
    const auto& [title, path, body] = text->second;
    if (!plan::identifier_in(title, id) && !plan::identifier_in(path, id) && !plan::identifier_in(body, id)) return;
    auto& entry = found[h.note];
    entry.score = std::min(entry.score, h.score);
    entry.chunks.push_back(h.chunk);
  }

  // A query of one long identifier alone, for a caller taking `settle_`
  // notes: the hits are confirmed best first, in batches, until `settle_`
  // notes score better than every hit left (a note scores its best
  // confirmed hit, so theirs and their places can no longer change); their
  // remaining hits, and those of the notes the query names, are then
  // confirmed too, so their chunk lists are whole. The rest may rank lower
  // than the whole stage puts them.
  sql::Expected<void> settled_identifier_stage(const std::string& id) {
    auto hits = scored_hits(FtsTable::exact, quote(id));
    if (!hits) return std::unexpected(hits.error());
    std::map<std::int64_t, Found> found;
    std::vector<bool> visited(hits->size(), false);
    auto confirm_all = [&](const std::vector<std::size_t>& which) -> sql::Expected<void> {
      std::vector<std::int64_t> chunks;
      for (auto i : which) chunks.push_back((*hits)[i].chunk);
      auto texts = index_.chunk_texts(chunks);
      if (!texts) return std::unexpected(texts.error());
      for (auto i : which) {
        visited[i] = true;
        confirm((*hits)[i], *texts, id, found);
      }
      return {};
    };
    std::size_t next = 0, batch = kFirstStandaloneBatch;
    while (next < hits->size()) {
      std::vector<std::size_t> which;
      for (; next < hits->size() && which.size() < batch; ++next) which.push_back(next);
      batch *= 2;
      if (auto r = confirm_all(which); !r) return r;
      if (next == hits->size()) break;
      const double boundary = (*hits)[next].score;
      auto better = std::count_if(found.begin(), found.end(),
                                  [&](const auto& f) { return std::strong_order(f.second.score, boundary) < 0; });
      if (static_cast<std::size_t>(better) >= *settle_) {
        boundary_ = boundary;
        break;
      }
    }
    if (boundary_) {
      std::set<std::int64_t> whole;
      for (const auto& [note, f] : found)
        if (std::strong_order(f.score, *boundary_) < 0) whole.insert(note);
      if (!plan_.identity_key.empty()) {
        auto keyed = index_.notes_keyed(plan_.identity_key, scope_);
        if (!keyed) return std::unexpected(keyed.error());
        whole.insert(keyed->begin(), keyed->end());
      }
      std::vector<std::size_t> rest;
      for (std::size_t i = next; i < hits->size(); ++i)
        if (!visited[i] && whole.contains((*hits)[i].note)) rest.push_back(i);
      if (auto r = confirm_all(rest); !r) return r;
    }
    // As identifier_stage() with one identifier: every note found comes in.
    for (auto& [note, f] : found) {
      const double sum = 0.0 + f.score;  // summed as there, so a -0.0 comes in as +0.0 too
      Scored& s = take(scored_, note, 1);
      s.tier = std::min<std::uint8_t>(s.tier, 1);
      s.score += sum;
      add_absent(s.chunks, f.chunks, sum);
    }
    return {};
  }
  // Notes holding a short identifier (two characters or fewer) as a term.
  sql::Expected<std::map<std::int64_t, Found>> short_identifier(const std::string& id) {
    std::map<std::int64_t, Found> found;
    auto notes = index_.notes_with_term(id, scope_);
    if (!notes) return fail<std::map<std::int64_t, Found>>(notes.error());
    for (const auto& [note, field] : *notes) found[note] = Found{kTermFieldBase + static_cast<double>(field), {}};
    return found;
  }

  // Notes holding every identifier (or, when none holds all, any of them)
  // come first.
  sql::Expected<void> identifier_stage() {
    struct Merged {
      std::size_t count = 0;
      double sum = 0;
      std::vector<std::int64_t> chunks;
    };
    std::map<std::int64_t, Merged> merged;
    for (const auto& id : plan_.identifiers) {
      auto found = text::count_chars(id) > 2 ? long_identifier(id) : short_identifier(id);
      if (!found) return std::unexpected(found.error());
      for (auto& [note, entry] : *found) {
        Merged& m = merged[note];
        m.count += 1;
        m.sum += entry.score;
        m.chunks.insert(m.chunks.end(), entry.chunks.begin(), entry.chunks.end());
      }
    }
    std::size_t required = plan_.identifiers.size();
    bool someone_has_all =
        std::any_of(merged.begin(), merged.end(), [&](const auto& m) { return m.second.count == required; });
    if (!someone_has_all) required = 1;
    for (auto& [note, m] : merged) {
      if (m.count < required) continue;
      Scored& s = take(scored_, note, 1);
      s.tier = std::min<std::uint8_t>(s.tier, 1);
      s.score += m.sum;
      add_absent(s.chunks, m.chunks, m.sum);
    }
    return {};
  }

  // ---- 5. identity stage: the note the query names exactly ----

  sql::Expected<void> identity_stage() {
    auto notes = index_.notes_keyed(plan_.identity_key, scope_);
    if (!notes) return std::unexpected(notes.error());
    for (auto note : *notes) {
      Scored& s = take(scored_, note, 0);
      s.tier = 0;
    }
    return {};
  }

  struct Asked {
    std::optional<Hits> hits;
    bool scored = false;
  };

  indexing::IndexReader index_;
  const QueryPlan& plan_;
  const std::optional<std::string>& scope_;
  const bool with_matches_;
  const std::optional<std::size_t> settle_;
  const std::size_t words_;
  bool cut_ = false;
  std::optional<double> boundary_;  // set when the identifier walk stopped early
  Admitted scored_;
  std::map<std::pair<FtsTable, std::string>, Asked> asked_;
};

}  // namespace

sql::Expected<Ranked> order(indexing::IndexReader index, const QueryPlan& plan, const std::optional<std::string>& scope,
                            bool with_matches) {
  return Ranking(index, plan, scope, with_matches).run();
}

sql::Expected<Settled> order_settled(indexing::IndexReader index, const QueryPlan& plan,
                                     const std::optional<std::string>& scope, bool with_matches, std::size_t limit) {
  Ranking ranking(index, plan, scope, with_matches, limit);
  auto ranked = ranking.run();
  if (!ranked) return fail<Settled>(ranked.error());
  std::size_t settled = ranking.settled(*ranked);
  return Settled{std::move(*ranked), settled};
}

}  // namespace knowledge_core::retrieval
