#include "retrieval/ranking.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::retrieval {

namespace {

constexpr std::size_t kNameStageNotes = 500;
constexpr int kStandaloneReads = 4000;
constexpr double kPhraseBonus = 100.0;
// A short identifier met as a whole term scores this plus the best field it stands in.
constexpr double kTermFieldBase = -2.0;

template <class T>
sql::Expected<T> fail(const sql::Error& e) {
  return std::unexpected(e);
}

Scored& take(std::map<std::int64_t, Scored>& scored, std::int64_t note, std::uint8_t tier) {
  auto [it, fresh] = scored.try_emplace(note);
  if (fresh) it->second.tier = tier;
  return it->second;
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
          bool with_matches)
      : index_(index), plan_(plan), scope_(scope), with_matches_(with_matches), words_(plan.word_count()) {}

  sql::Expected<Ranked> run() {
    if (!plan_.terms.empty())
      if (auto r = keyword_stage(); !r) return fail<Ranked>(r.error());
    if (!plan_.identifiers.empty() || !plan_.terms.empty())
      if (auto r = name_stage(); !r) return fail<Ranked>(r.error());
    if (!plan_.standalone.empty() && words_ == 1)
      if (auto r = standalone_stage(); !r) return fail<Ranked>(r.error());
    if (!plan_.identifiers.empty())
      if (auto r = identifier_stage(); !r) return fail<Ranked>(r.error());
    if (!plan_.identity_key.empty())
      if (auto r = identity_stage(); !r) return fail<Ranked>(r.error());
    Ranked ranked(scored_.begin(), scored_.end());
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
    std::map<std::int64_t, std::set<std::size_t>> matched_terms;  // note -> terms it matched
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
        for (const auto& h : *hits)
          if (w.matched_terms[h.note].insert(t).second) df[t] += 1;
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

  // Chunks that matched in heading or body text (not only title or path).
  sql::Expected<std::set<std::int64_t>> content_chunks(const Forms& any) {
    std::set<std::int64_t> content;
    if (!with_matches_) return content;
    if (any.morph) {
      auto h = matching(FtsTable::morph, "{headings body}: (" + *any.morph + ")");
      if (!h) return fail<std::set<std::int64_t>>(h.error());
      for (const auto& x : *h) content.insert(x.chunk);
    }
    if (any.exact) {
      auto h = matching(FtsTable::exact, "{body}: (" + *any.exact + ")");
      if (!h) return fail<std::set<std::int64_t>>(h.error());
      for (const auto& x : *h) content.insert(x.chunk);
    }
    return content;
  }

  // Notes whose matched terms carry at least half the query's weight come
  // in, scored by their best chunk.
  void admit(const Hits& hits, const Weights& w, const std::set<std::int64_t>& content) {
    std::vector<std::size_t> required;
    bool any_content = std::any_of(plan_.terms.begin(), plan_.terms.end(), [](const Term& t) { return t.content; });
    for (std::size_t t = 0; t < plan_.terms.size(); ++t)
      if (!(short_query() && any_content) || plan_.terms[t].content) required.push_back(t);

    for (const auto& h : hits) {
      double matched = 1e-9;
      auto it = w.matched_terms.find(h.note);
      if (it != w.matched_terms.end()) {
        matched = 0;
        for (auto t : it->second) matched += w.idf[t];
        matched += 1e-9;
      }
      if (matched < 0.5 * w.total) continue;
      Scored& s = take(scored_, h.note, 5);
      s.keyword = true;
      if (content.contains(h.chunk)) s.content_chunks.insert(h.chunk);
      s.covers_required = it != w.matched_terms.end() &&
                          std::all_of(required.begin(), required.end(),
                                      [&](std::size_t t) { return it->second.contains(t); });
      s.chunks[h.chunk] += h.score;
    }
    for (auto& [_, s] : scored_) {
      s.score = 0.0;
      for (const auto& [c, v] : s.chunks) s.score = std::min(s.score, v);
    }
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
      it->second.chunks[h.chunk] -= kPhraseBonus;
    }
    return {};
  }

  // ---- 2. name stage: the best notes whose title or file name the query names ----

  sql::Expected<void> name_stage() {
    std::vector<std::pair<double, std::int64_t>> candidates;
    for (const auto& [note, s] : scored_)
      if (s.tier > 2) candidates.emplace_back(s.score, note);
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      auto c = std::strong_order(a.first, b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    });
    if (candidates.size() > kNameStageNotes) candidates.resize(kNameStageNotes);
    for (const auto& [_, note] : candidates) {
      auto named = index_.title_and_path(note);
      if (!named) return std::unexpected(named.error());
      if (!*named) continue;
      const auto& [title, path] = **named;
      std::size_t slash = path.rfind('/');
      std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
      if (plan_.names(title, file)) scored_[note].tier = std::min<std::uint8_t>(scored_[note].tier, 2);
    }
    return {};
  }

  // ---- 3. standalone stage: chunks where the one word stands alone ----

  sql::Expected<void> standalone_stage() {
    // The first chunks in note order, each note's in chunk order, up to the
    // cap; their texts are read in one statement.
    std::vector<std::pair<std::int64_t, std::int64_t>> visits;  // (note, chunk)
    std::vector<std::int64_t> chunks;
    for (const auto& [note, s] : scored_) {
      for (const auto& [c, _] : s.chunks) {
        if (visits.size() >= static_cast<std::size_t>(kStandaloneReads)) break;
        visits.emplace_back(note, c);
        chunks.push_back(c);
      }
    }
    auto texts = index_.titles_and_bodies(chunks);
    if (!texts) return std::unexpected(texts.error());
    for (const auto& [note, c] : visits) {
      auto text = texts->find(c);
      if (text == texts->end()) continue;
      bool all = std::all_of(plan_.standalone.begin(), plan_.standalone.end(),
                             [&](const Standalone& w) { return w.stands_in(text->second); });
      if (!all) continue;
      Scored& s = scored_[note];
      s.tier = std::min<std::uint8_t>(s.tier, 1);
      s.chunks[c] -= kPhraseBonus;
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
    for (const auto& h : *hits) {
      auto texts = index_.chunk_texts(h.chunk);
      if (!texts) return fail<std::map<std::int64_t, Found>>(texts.error());
      if (!*texts) continue;
      bool in = plan::identifier_in((*texts)->title, id) || plan::identifier_in((*texts)->path, id) ||
                plan::identifier_in((*texts)->body, id);
      if (!in) continue;
      auto& entry = found[h.note];
      entry.score = std::min(entry.score, h.score);
      entry.chunks.push_back(h.chunk);
    }
    return found;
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
      for (auto c : m.chunks) s.chunks.try_emplace(c, m.sum);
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
  const std::size_t words_;
  std::map<std::int64_t, Scored> scored_;
  std::map<std::pair<FtsTable, std::string>, Asked> asked_;
};

}  // namespace

sql::Expected<Ranked> order(indexing::IndexReader index, const QueryPlan& plan, const std::optional<std::string>& scope,
                            bool with_matches) {
  return Ranking(index, plan, scope, with_matches).run();
}

}  // namespace knowledge_core::retrieval
