#include "retrieval/ranking.h"

#include <algorithm>
#include <cmath>
#include <compare>

#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::retrieval {

namespace {

constexpr int kHitLimit = 5000;
constexpr std::size_t kNameStageNotes = 500;
constexpr int kStandaloneReads = 4000;
constexpr double kPhraseBonus = 100.0;

// Table names and weights are constants; only the match expression and the
// scope are bound. Without a scope the FTS query runs alone, so SQLite can
// rank inside FTS5 before joining to the chunk rows.
constexpr std::string_view kMorphAll =
    "SELECT f.rowid, c.note, f.score FROM (SELECT rowid, bm25(fts_morph, 8.0, 4.0, 3.0, 1.0) AS score "
    "FROM fts_morph WHERE fts_morph MATCH ?1 ORDER BY score LIMIT 5000) f JOIN chunks c ON c.id = f.rowid "
    "ORDER BY f.score";
constexpr std::string_view kExactAll =
    "SELECT f.rowid, c.note, f.score FROM (SELECT rowid, bm25(fts_exact, 8.0, 4.0, 1.0) AS score "
    "FROM fts_exact WHERE fts_exact MATCH ?1 ORDER BY score LIMIT 5000) f JOIN chunks c ON c.id = f.rowid "
    "ORDER BY f.score";
constexpr std::string_view kMorphScoped =
    "SELECT fts_morph.rowid, chunks.note, bm25(fts_morph, 8.0, 4.0, 3.0, 1.0) AS score FROM fts_morph "
    "JOIN chunks ON chunks.id = fts_morph.rowid JOIN notes ON notes.id = chunks.note "
    "WHERE fts_morph MATCH ?1 AND substr(notes.path,1,length(?2))=?2 ORDER BY score LIMIT 5000";
constexpr std::string_view kExactScoped =
    "SELECT fts_exact.rowid, chunks.note, bm25(fts_exact, 8.0, 4.0, 1.0) AS score FROM fts_exact "
    "JOIN chunks ON chunks.id = fts_exact.rowid JOIN notes ON notes.id = chunks.note "
    "WHERE fts_exact MATCH ?1 AND substr(notes.path,1,length(?2))=?2 ORDER BY score LIMIT 5000";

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

sql::Expected<std::vector<ChunkHit>> chunk_hits(sql::Connection& db, FtsTable table, std::string_view match,
                                                const std::optional<std::string>& scope) {
  std::string_view sql = table == FtsTable::morph ? (scope ? kMorphScoped : kMorphAll)
                                                  : (scope ? kExactScoped : kExactAll);
  auto st = db.cached(sql);
  if (!st) return fail<std::vector<ChunkHit>>(st.error());
  if (auto b = (*st)->bind(1, match); !b) return fail<std::vector<ChunkHit>>(b.error());
  if (scope)
    if (auto b = (*st)->bind(2, *scope); !b) return fail<std::vector<ChunkHit>>(b.error());
  std::vector<ChunkHit> hits;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return fail<std::vector<ChunkHit>>(row.error());
    if (!*row) break;
    hits.push_back(ChunkHit{(*st)->integer(0), (*st)->integer(1), (*st)->real(2)});
  }
  (*st)->reset();
  return hits;
}

sql::Expected<Ranked> order(sql::Connection& db, const QueryPlan& plan, const std::optional<std::string>& scope,
                            bool with_matches) {
  // One query plan asks some expressions twice (a one-term query's term
  // forms are also its combined forms); each is run once.
  std::map<std::pair<FtsTable, std::string>, std::vector<ChunkHit>> asked;
  auto chunk_hits = [&](sql::Connection& c, FtsTable table, const std::string& match,
                        const std::optional<std::string>& sc) -> sql::Expected<std::vector<ChunkHit>> {
    auto key = std::pair{table, match};
    if (auto it = asked.find(key); it != asked.end()) return it->second;
    auto hits = retrieval::chunk_hits(c, table, match, sc);
    if (hits) asked.emplace(std::move(key), *hits);
    return hits;
  };
  std::map<std::int64_t, Scored> scored;
  const std::size_t words = plan.word_count();
  const bool short_query = words == 2 || words == 3;

  // 1. Keyword stage.
  if (!plan.terms.empty()) {
    std::map<std::int64_t, std::set<std::size_t>> matched_terms;
    std::vector<double> df(plan.terms.size(), 0.0);
    for (std::size_t t = 0; t < plan.terms.size(); ++t) {
      const Term& term = plan.terms[t];
      for (auto [table, expr] : {std::pair{FtsTable::morph, &term.morph}, std::pair{FtsTable::exact, &term.exact}}) {
        if (!*expr) continue;
        auto hits = chunk_hits(db, table, **expr, scope);
        if (!hits) return fail<Ranked>(hits.error());
        for (const auto& h : *hits)
          if (matched_terms[h.note].insert(t).second) df[t] += 1;
      }
    }
    auto n_notes = db.query_integer("SELECT count(*) FROM notes WHERE ?1 IS NULL OR substr(path,1,length(?1))=?1",
                                    scope);
    if (!n_notes) return fail<Ranked>(n_notes.error());
    const double n = static_cast<double>(*n_notes);
    std::vector<double> idf(plan.terms.size());
    double total = 0;
    for (std::size_t t = 0; t < plan.terms.size(); ++t) {
      idf[t] = std::log(n / std::max(df[t], 1.0) + 1.0);
      total += idf[t];
    }

    std::vector<std::string> morph_forms, exact_forms;
    for (const auto& t : plan.terms) {
      if (t.morph) morph_forms.push_back(*t.morph);
      if (t.exact) exact_forms.push_back(*t.exact);
    }
    std::optional<std::string> morph_any, exact_any;
    if (!morph_forms.empty()) morph_any = text::join(morph_forms, " OR ");
    if (!exact_forms.empty()) exact_any = text::join(exact_forms, " OR ");

    std::vector<ChunkHit> hits;
    if (morph_any) {
      auto h = chunk_hits(db, FtsTable::morph, *morph_any, scope);
      if (!h) return fail<Ranked>(h.error());
      hits = std::move(*h);
    }
    if (exact_any) {
      auto h = chunk_hits(db, FtsTable::exact, *exact_any, scope);
      if (!h) return fail<Ranked>(h.error());
      for (auto& x : *h) {
        x.score *= 0.5;
        hits.push_back(x);
      }
    }
    std::set<std::int64_t> content;
    if (morph_any && with_matches) {
      auto h = chunk_hits(db, FtsTable::morph, "{headings body}: (" + *morph_any + ")", scope);
      if (!h) return fail<Ranked>(h.error());
      for (const auto& x : *h) content.insert(x.chunk);
    }
    if (exact_any && with_matches) {
      auto h = chunk_hits(db, FtsTable::exact, "{body}: (" + *exact_any + ")", scope);
      if (!h) return fail<Ranked>(h.error());
      for (const auto& x : *h) content.insert(x.chunk);
    }

    std::vector<std::size_t> required;
    bool any_content = std::any_of(plan.terms.begin(), plan.terms.end(), [](const Term& t) { return t.content; });
    for (std::size_t t = 0; t < plan.terms.size(); ++t)
      if (!(short_query && any_content) || plan.terms[t].content) required.push_back(t);

    for (const auto& h : hits) {
      double matched = 1e-9;
      auto it = matched_terms.find(h.note);
      if (it != matched_terms.end()) {
        matched = 0;
        for (auto t : it->second) matched += idf[t];
        matched += 1e-9;
      }
      if (matched < 0.5 * total) continue;
      Scored& s = take(scored, h.note, 5);
      s.keyword = true;
      if (content.contains(h.chunk)) s.content_chunks.insert(h.chunk);
      s.covers_required = it != matched_terms.end() &&
                          std::all_of(required.begin(), required.end(),
                                      [&](std::size_t t) { return it->second.contains(t); });
      s.chunks[h.chunk] += h.score;
    }
    for (auto& [_, s] : scored) {
      s.score = 0.0;
      for (const auto& [c, v] : s.chunks) s.score = std::min(s.score, v);
    }

    if (short_query) {
      for (auto& [_, s] : scored)
        if (s.tier == 5 && s.covers_required) s.tier = 4;
      std::vector<ChunkHit> phrase_hits;
      if (auto p = plan.phrase_morph()) {
        auto h = chunk_hits(db, FtsTable::morph, *p, scope);
        if (!h) return fail<Ranked>(h.error());
        phrase_hits = std::move(*h);
      }
      if (auto p = plan.phrase_verbatim()) {
        auto h = chunk_hits(db, FtsTable::exact, *p, scope);
        if (!h) return fail<Ranked>(h.error());
        phrase_hits.insert(phrase_hits.end(), h->begin(), h->end());
      }
      for (const auto& h : phrase_hits) {
        auto it = scored.find(h.note);
        if (it == scored.end()) continue;
        it->second.phrase = true;
        it->second.tier = std::min<std::uint8_t>(it->second.tier, 3);
        it->second.chunks[h.chunk] -= kPhraseBonus;
      }
    }
  }

  // 2. Name stage.
  if (!plan.identifiers.empty() || !plan.terms.empty()) {
    std::vector<std::pair<double, std::int64_t>> candidates;
    for (const auto& [note, s] : scored)
      if (s.tier > 2) candidates.emplace_back(s.score, note);
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
      auto c = std::strong_order(a.first, b.first);
      return c != 0 ? c < 0 : a.second < b.second;
    });
    if (candidates.size() > kNameStageNotes) candidates.resize(kNameStageNotes);
    for (const auto& [_, note] : candidates) {
      auto st = db.cached("SELECT title, path FROM notes WHERE id=?1");
      if (!st) return fail<Ranked>(st.error());
      if (auto b = (*st)->bind(1, note); !b) return fail<Ranked>(b.error());
      auto row = (*st)->step();
      if (!row) return fail<Ranked>(row.error());
      if (!*row) continue;
      std::string title = (*st)->text(0), path = (*st)->text(1);
      (*st)->reset();
      std::size_t slash = path.rfind('/');
      std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
      if (plan.names(title, file)) scored[note].tier = std::min<std::uint8_t>(scored[note].tier, 2);
    }
  }

  // 3. Standalone stage.
  if (!plan.standalone.empty() && words == 1) {
    int reads = 0;
    for (auto& [note, s] : scored) {
      std::vector<std::int64_t> ids;
      for (const auto& [c, _] : s.chunks) ids.push_back(c);
      for (auto c : ids) {
        if (reads >= kStandaloneReads) break;
        ++reads;
        auto st = db.cached("SELECT title || ' ' || body FROM fts_exact WHERE rowid=?1");
        if (!st) return fail<Ranked>(st.error());
        if (auto b = (*st)->bind(1, c); !b) return fail<Ranked>(b.error());
        auto row = (*st)->step();
        if (!row) return fail<Ranked>(row.error());
        if (!*row) continue;
        std::string text = (*st)->text(0);
        (*st)->reset();
        bool all = std::all_of(plan.standalone.begin(), plan.standalone.end(),
                               [&](const Standalone& w) { return w.stands_in(text); });
        if (all) {
          s.tier = std::min<std::uint8_t>(s.tier, 1);
          s.chunks[c] -= kPhraseBonus;
        }
      }
    }
  }

  // 4. Identifier stage.
  if (!plan.identifiers.empty()) {
    struct Merged {
      std::size_t count = 0;
      double sum = 0;
      std::vector<std::int64_t> chunks;
    };
    std::map<std::int64_t, Merged> merged;
    for (const auto& id : plan.identifiers) {
      std::map<std::int64_t, std::pair<double, std::vector<std::int64_t>>> found;
      if (text::count_chars(id) > 2) {
        auto hits = chunk_hits(db, FtsTable::exact, quote(id), scope);
        if (!hits) return fail<Ranked>(hits.error());
        for (const auto& h : *hits) {
          auto st = db.cached("SELECT title, path, body FROM fts_exact WHERE rowid=?1");
          if (!st) return fail<Ranked>(st.error());
          if (auto b = (*st)->bind(1, h.chunk); !b) return fail<Ranked>(b.error());
          auto row = (*st)->step();
          if (!row) return fail<Ranked>(row.error());
          if (!*row) continue;
          bool in = plan::identifier_in((*st)->text(0), id) || plan::identifier_in((*st)->text(1), id) ||
                    plan::identifier_in((*st)->text(2), id);
          (*st)->reset();
          if (!in) continue;
          auto& entry = found.try_emplace(h.note, 0.0, std::vector<std::int64_t>{}).first->second;
          entry.first = std::min(entry.first, h.score);
          entry.second.push_back(h.chunk);
        }
      } else {
        auto st = db.cached(
            "SELECT note, -2.0 + min(field) FROM exact_term JOIN notes ON notes.id=exact_term.note WHERE term=?1 AND "
            "(?2 IS NULL OR substr(notes.path,1,length(?2))=?2) GROUP BY note");
        if (!st) return fail<Ranked>(st.error());
        if (auto b = (*st)->bind_all(id, scope); !b) return fail<Ranked>(b.error());
        for (;;) {
          auto row = (*st)->step();
          if (!row) return fail<Ranked>(row.error());
          if (!*row) break;
          found[(*st)->integer(0)] = {(*st)->real(1), {}};
        }
        (*st)->reset();
      }
      for (auto& [note, entry] : found) {
        Merged& m = merged[note];
        m.count += 1;
        m.sum += entry.first;
        m.chunks.insert(m.chunks.end(), entry.second.begin(), entry.second.end());
      }
    }
    std::size_t required = plan.identifiers.size();
    bool someone_has_all =
        std::any_of(merged.begin(), merged.end(), [&](const auto& m) { return m.second.count == required; });
    if (!someone_has_all) required = 1;
    for (auto& [note, m] : merged) {
      if (m.count < required) continue;
      Scored& s = take(scored, note, 1);
      s.tier = std::min<std::uint8_t>(s.tier, 1);
      s.score += m.sum;
      for (auto c : m.chunks) s.chunks.try_emplace(c, m.sum);
    }
  }

  // 5. Identity stage.
  if (!plan.identity_key.empty()) {
    auto st = db.cached("SELECT id FROM notes WHERE (title_key=?1 OR name_key=?1) AND (?2 IS NULL OR "
                        "substr(path,1,length(?2))=?2)");
    if (!st) return fail<Ranked>(st.error());
    if (auto b = (*st)->bind_all(plan.identity_key, scope); !b) return fail<Ranked>(b.error());
    for (;;) {
      auto row = (*st)->step();
      if (!row) return fail<Ranked>(row.error());
      if (!*row) break;
      Scored& s = take(scored, (*st)->integer(0), 0);
      s.tier = 0;
    }
    (*st)->reset();
  }

  Ranked ranked(scored.begin(), scored.end());
  std::sort(ranked.begin(), ranked.end(), ranks_before);
  return ranked;
}

}  // namespace knowledge_core::retrieval
