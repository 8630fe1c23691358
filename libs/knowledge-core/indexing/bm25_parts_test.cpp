// bm25_parts against FTS5's own bm25, row by row and bit for bit: the parts
// of a row add up to bm25 of the whole expression, the parts of one form of
// an OR add up to bm25 of that form asked alone, on exactly its rows, and
// the columns tell which rows a column filter keeps.
#include "indexing/bm25_parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <compare>
#include <limits>
#include <map>
#include <set>

#include "indexing/index_store.h"
#include "platform/sha256.h"
#include "testing/temp.h"

namespace knowledge_core::indexing {
namespace {

using Notes = std::vector<std::pair<std::string, std::string>>;

struct Fixture {
  testing::TempDir dir;
  std::optional<IndexStore> store;

  Fixture() : Fixture(Notes{
        {"검색/색인.md", "# 검색 색인\n\n검색 색인을 다시 만든다. 색인 갱신은 검색 직전에.\n"},
        {"검색/성능.md", "# 성능\n\n검색 성능 측정. 검색 검색 검색 반복되는 검색어.\n"},
        {"dev/cache.md", "# Cache index build\n\nThe cache keeps the index build warm; build once, cache twice.\n"},
        {"dev/parser.md", "# Parser\n\nparser merges tokens; the cache is not involved.\n\n## Index\n\nindex of tokens\n"},
        {"일기.md", "# 오늘\n\n형태소 분석기를 써 보았다. 분석 결과는 검색에 쓴다.\n"},
        {"긴 노트.md", "# 긴 노트\n\n문서를 정리했다. 문서 정리 문서 정리 문서 정리.\n\n## 검색\n\n검색어 사전.\n"},
        {"short.md", "cache\n"},
        {"색인/목록.md", "# 목록\n\n아무 내용 없음.\n"},  // «색인» only in the path
    }) {}

  explicit Fixture(const Notes& notes) {
    store.emplace(IndexStore::open(dir.path()).value());
    for (const auto& [path, text] : notes) {
      PreparedNote n = prepare(path, text, platform::sha256_hex(text));
      auto tx = store->stage(path, &n);
      EXPECT_TRUE(tx) << tx.error().message;
      EXPECT_TRUE(store->relabel(path, Entry{"doc", "rev", n.hash}, std::nullopt));
      EXPECT_TRUE(tx->commit());
    }
  }

  struct Row {
    double bm25 = 0.0;
    std::vector<PhrasePart> parts;
  };
  // `within`: the columns bm25_parts_within is asked for; 0 for bm25_parts.
  std::map<std::int64_t, Row> rows(std::string_view table, std::string_view weights, std::string_view match,
                                   std::uint32_t within = 0) {
    std::string t(table), w(weights);
    std::string parts = within ? "bm25_parts_within(" + t + ", " + std::to_string(within) + ", " + w + ")"
                               : "bm25_parts(" + t + ", " + w + ")";
    auto st = store->db().prepare("SELECT rowid, bm25(" + t + ", " + w + "), " + parts + " FROM " + t + " WHERE " + t +
                                  " MATCH ?1");
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_TRUE(st->bind_all(std::string(match)));
    std::map<std::int64_t, Row> out;
    while (st->step().value()) {
      std::string value = st->blob(2);
      Row r{st->real(1), {}};
      for (std::size_t i = 0; i < phrase_count(value); ++i) r.parts.push_back(phrase_part(value, i));
      out.emplace(st->integer(0), std::move(r));
    }
    return out;
  }
};

double minus_sum(const std::vector<PhrasePart>& parts, std::size_t first, std::size_t last) {
  double sum = 0.0;
  for (std::size_t i = first; i < last; ++i) sum += parts[i].part;
  return -sum;
}

double minus_sum_within(const std::vector<PhrasePart>& parts) {
  double sum = 0.0;
  for (const auto& p : parts) sum += p.within;
  return -sum;
}

struct Case {
  std::string_view table, weights;
  std::vector<std::string_view> forms;  // joined by OR
  std::vector<std::size_t> phrases;     // per form
};

TEST(Bm25Parts, AddUpToBuiltInBm25RowByRowForTheWholeExpressionAndEachForm) {
  Fixture f;
  const Case cases[] = {
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"검색\""}, {1}},
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"검색\"", "\"색인\"", "\"성능\""}, {1, 1, 1}},
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"cache\"", "\"index\"", "\"build\""}, {1, 1, 1}},
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"형태소 분석\"", "\"검색\""}, {1, 1}},
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"cache\"", "\"cache\""}, {1, 1}},
      {"fts_morph", "1.0", {"\"index\"", "\"tokens\""}, {1, 1}},
      // A phrase with no token in it matches nothing but keeps its place.
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"—\"", "\"검색\""}, {1, 1}},
      {"fts_exact", "8.0, 4.0, 1.0", {"(\"검색어\" OR \"검색\")"}, {2}},
      {"fts_exact", "8.0, 4.0, 1.0", {"(\"cache\")", "(\"index\")", "(\"build\")"}, {1, 1, 1}},
      {"fts_exact", "8.0, 4.0, 1.0", {"(\"문서를\" OR \"문서 정\")", "(\"정리했다\" OR \"정리 문\")"}, {2, 2}},
      {"fts_exact", "8.0, 4.0, 1.0", {"(\"parser merges\")", "(\"warm\")"}, {1, 1}},
  };
  std::size_t dropped_by_filter = 0;
  for (const auto& c : cases) {
    std::string combined;
    for (auto form : c.forms) combined += (combined.empty() ? "" : " OR ") + std::string(form);
    SCOPED_TRACE(std::string(c.table) + " " + combined);
    auto all = f.rows(c.table, c.weights, combined);
    ASSERT_FALSE(all.empty());
    std::size_t phrases = 0;
    for (auto n : c.phrases) phrases += n;
    for (const auto& [rowid, row] : all) {
      ASSERT_EQ(row.parts.size(), phrases);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(minus_sum(row.parts, 0, phrases)), std::bit_cast<std::uint64_t>(row.bm25))
          << "row " << rowid;
    }
    // A column filter keeps the rows where some phrase stands in one of
    // its columns, and bm25_parts_within scores them as the filtered query
    // does; asking for the parts within leaves the parts themselves alone.
    const bool morph = c.table == "fts_morph";
    const std::uint32_t content = morph ? 0b1100u : 0b100u;
    auto within = f.rows(c.table, c.weights, combined, content);
    ASSERT_EQ(within.size(), all.size());
    std::set<std::int64_t> in_content, filtered;
    for (const auto& [rowid, row] : within) {
      ASSERT_EQ(row.parts.size(), phrases);
      for (std::size_t p = 0; p < phrases; ++p) {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(row.parts[p].part), std::bit_cast<std::uint64_t>(all[rowid].parts[p].part));
        if (row.parts[p].columns & content) in_content.insert(rowid);
      }
    }
    for (const auto& [rowid, row] :
         f.rows(c.table, c.weights, (morph ? "{headings body}: (" : "{body}: (") + combined + ")")) {
      filtered.insert(rowid);
      ASSERT_TRUE(within.contains(rowid)) << "row " << rowid;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(minus_sum_within(within[rowid].parts)), std::bit_cast<std::uint64_t>(row.bm25))
          << "within, row " << rowid;
    }
    EXPECT_EQ(in_content, filtered);
    dropped_by_filter += all.size() - filtered.size();

    std::size_t first = 0;
    for (std::size_t i = 0; i < c.forms.size(); ++i) {
      std::size_t last = first + c.phrases[i];
      std::map<std::int64_t, double> from_parts;
      for (const auto& [rowid, row] : all) {
        bool occurs = false;
        for (std::size_t p = first; p < last; ++p) occurs |= row.parts[p].columns != 0;
        if (occurs) from_parts.emplace(rowid, minus_sum(row.parts, first, last));
      }
      std::map<std::int64_t, double> alone;
      for (const auto& [rowid, row] : f.rows(c.table, c.weights, c.forms[i])) alone.emplace(rowid, row.bm25);
      ASSERT_EQ(from_parts.size(), alone.size()) << c.forms[i];
      for (const auto& [rowid, score] : alone) {
        ASSERT_TRUE(from_parts.contains(rowid)) << c.forms[i] << " row " << rowid;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(from_parts[rowid]), std::bit_cast<std::uint64_t>(score))
            << c.forms[i] << " row " << rowid;
      }
      first = last;
    }
  }
  EXPECT_GT(dropped_by_filter, 0u) << "some match lies only in a title or path";
}

TEST(Bm25Parts, ColumnsTellWhereEachPhraseOccurs) {
  Fixture f;
  // "검색" in the title (0), the path (1) and the body (3) of 검색/색인.md;
  // "갱신" only in its body.
  auto rows = f.rows("fts_morph", "1.0", "\"검색\" OR \"갱신\"");
  auto note = f.store->db().query_integer(
      "SELECT chunks.id FROM chunks JOIN notes ON notes.id = chunks.note WHERE notes.path='검색/색인.md'");
  ASSERT_TRUE(note);
  const auto& parts = rows.at(*note).parts;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].columns & 0b1011u, 0b1011u);
  EXPECT_EQ(parts[1].columns, 0b1000u);
  for (const auto& [rowid, row] : rows)
    for (const auto& p : row.parts) EXPECT_EQ(p.columns == 0, p.part == 0.0) << rowid;
}

// Notes of many lengths holding the query words now and then, at scattered
// places, in titles, headings, paths and bodies: rows differ in length, in
// frequency and in where their last match stands.
Notes scattered_notes() {
  const char* filler[] = {"alpha", "beta", "gamma", "delta", "epsilon", "문서", "정리", "노트"};
  const char* words[] = {"cache", "index", "build", "검색"};
  std::uint64_t seed = 7;
  auto below = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<std::size_t>((seed >> 33) % n);
  };
  Notes notes;
  for (int i = 0; i < 80; ++i) {
    std::string text = "# " + std::string(below(4) == 0 ? words[below(4)] : "note") + " " + std::to_string(i) + "\n\n";
    if (below(3) == 0) text += "## " + std::string(words[below(4)]) + "\n\n";
    for (std::size_t k = 0, length = 2 + below(150); k < length; ++k)
      text += std::string(below(8) == 0 ? words[below(4)] : filler[below(8)]) + ' ';
    notes.emplace_back("n" + std::to_string(i) + (below(6) == 0 ? "-cache.md" : ".md"), text + "\n");
  }
  return notes;
}

// What bm25_kept must keep, worked out from every row's parts.
KeptRows::List expected_list(const std::map<std::int64_t, Fixture::Row>& rows, const PhraseList& spec,
                             std::size_t cap) {
  KeptRows::List list;
  for (const auto& [rowid, row] : rows) {
    bool belongs = false;
    for (std::size_t p = spec.first; p < spec.last; ++p) belongs |= (row.parts[p].columns & spec.columns) != 0;
    if (!belongs) continue;
    double score = spec.within ? minus_sum_within(row.parts) : minus_sum(row.parts, spec.first, spec.last);
    list.rows.push_back(KeptRows::Row{rowid, score});
  }
  list.scored = spec.scored || list.rows.size() > cap;
  if (!list.scored) {
    for (auto& r : list.rows) r.score = 0.0;
    return list;
  }
  std::sort(list.rows.begin(), list.rows.end(), [](const auto& a, const auto& b) {
    auto c = std::strong_order(a.score, b.score);
    return c != 0 ? c < 0 : a.rowid < b.rowid;
  });
  if (list.rows.size() > cap) list.rows.resize(cap);
  return list;
}

// One search's scan of a table: its forms joined by OR.
struct KeptCase {
  std::string_view table, weights;
  std::vector<std::string_view> forms;
  std::vector<std::size_t> phrases;  // per form
  std::uint32_t content;

  std::string combined() const {
    std::string out;
    for (auto form : forms) out += (out.empty() ? "" : " OR ") + std::string(form);
    return out;
  }
  std::size_t phrase_count() const {
    std::size_t n = 0;
    for (auto p : phrases) n += p;
    return n;
  }
  // The lists a search asks of one scan: the whole expression, each form
  // (unscored while few enough, and once scored), the content columns.
  std::vector<PhraseList> lists() const {
    const std::size_t all = phrase_count();
    std::vector<PhraseList> out{{0, all, ~0u, false, true}};
    for (std::size_t i = 0, first = 0; i < forms.size(); first += phrases[i++]) {
      out.push_back({first, first + phrases[i], ~0u, false, false});
      out.push_back({first, first + phrases[i], ~0u, false, true});
    }
    out.push_back({0, all, content, true, false});
    return out;
  }
};

TEST(Bm25Kept, KeepsEachListsBestRowsAsFullScoringWouldWhateverTheCap) {
  const KeptCase cases[] = {
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"cache\"", "\"index\"", "\"build\""}, {1, 1, 1}, 0b1100u},
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"검색\""}, {1}, 0b1100u},
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"검색\"", "\"cache\""}, {1, 1}, 0b1100u},
      {"fts_exact", "8.0, 4.0, 1.0", {"(\"cache\")", "(\"index\" OR \"build\")"}, {1, 2}, 0b100u},
      {"fts_exact", "8.0, 4.0, 1.0", {"(\"검색\" OR \"cache\")"}, {2}, 0b100u},
  };
  for (const Notes& notes : {scattered_notes(), Notes{}}) {
    Fixture f = notes.empty() ? Fixture() : Fixture(notes);
    for (const auto& c : cases) {
      const std::string combined = c.combined();
      const std::size_t phrases = c.phrase_count();
      const std::vector<PhraseList> lists = c.lists();
      auto rows = f.rows(c.table, c.weights, combined, c.content);
      for (std::size_t cap : {1u, 2u, 3u, 7u, 20u, 1000u}) {
        SCOPED_TRACE(std::string(c.table) + " " + combined + ", cap " + std::to_string(cap) +
                     (notes.empty() ? ", small fixture" : ", scattered notes"));
        KeptRows kept(lists, phrases, cap);
        std::string t(c.table);
        auto st = f.store->db().prepare("SELECT rowid, bm25_kept(" + t + ", ?2, " + std::string(c.weights) + ") FROM " +
                                        t + " WHERE " + t + " MATCH ?1");
        ASSERT_TRUE(st) << st.error().message;
        ASSERT_TRUE(st->bind_all(combined, kept.pointer()));
        std::set<std::int64_t> taken;  // rows bm25_kept said some list took
        while (st->step().value())
          if (st->integer(1) != 0) taken.insert(st->integer(0));
        ASSERT_TRUE(kept.usable());
        auto got = kept.take_lists();
        ASSERT_EQ(got.size(), lists.size());
        for (std::size_t l = 0; l < lists.size(); ++l) {
          SCOPED_TRACE("list " + std::to_string(l));
          auto want = expected_list(rows, lists[l], cap);
          EXPECT_EQ(got[l].scored, want.scored);
          ASSERT_EQ(got[l].rows.size(), want.rows.size());
          for (std::size_t r = 0; r < want.rows.size(); ++r) {
            EXPECT_EQ(got[l].rows[r].rowid, want.rows[r].rowid) << "at " << r;
            EXPECT_TRUE(taken.contains(want.rows[r].rowid)) << "at " << r;
            EXPECT_EQ(std::bit_cast<std::uint64_t>(got[l].rows[r].score), std::bit_cast<std::uint64_t>(want.rows[r].score))
                << "at " << r;
          }
        }
      }
    }
  }
}

// A scan split into rowid slices, each kept apart and then absorbed in
// rowid order, keeps what one scan of every row keeps: the same rows with
// the same scores, the same place in the scan (`seen`, by which a reader
// finds a kept row's note) and the same choice of scored or not, whether
// the cap lies below, at or above a list's row count and whichever slice
// holds no row at all. Each row kept was taken by its own slice's scan,
// the only moment a reader can note where it belongs. Slices may also take
// each phrase's rows counted beforehand by bm25_count over the same slices
// and summed: those are the rows FTS5 itself counts per phrase (and within
// the asked columns), and the lists come out the same to the bit.
TEST(Bm25Kept, RowidSlicesAbsorbedInOrderKeepWhatOneScanKeeps) {
  const KeptCase cases[] = {
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"cache\"", "\"index\"", "\"build\""}, {1, 1, 1}, 0b1100u},
      {"fts_morph", "8.0, 4.0, 3.0, 1.0", {"\"검색\"", "\"cache\""}, {1, 1}, 0b1100u},
      {"fts_exact", "8.0, 4.0, 1.0", {"(\"cache\")", "(\"index\" OR \"build\")"}, {1, 2}, 0b100u},
  };
  constexpr std::int64_t kLeast = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
  for (const Notes& notes : {scattered_notes(), Notes{}}) {
    Fixture f = notes.empty() ? Fixture() : Fixture(notes);
    const std::int64_t top = f.store->db().query_integer("SELECT max(rowid) FROM fts_morph").value();
    ASSERT_GE(top, 8);
    // Where each slice ends; the first starts below every rowid and the last
    // reaches past them. Some leave a slice empty: the first, one between
    // two others, the last.
    const std::vector<std::vector<std::int64_t>> cuts = {
        {top / 2},
        {0, top / 3, 2 * top / 3},
        {top / 4, top / 4, 3 * top / 4},
        {top / 3, top},
        {1, 2, top - 1},
    };
    for (const auto& c : cases) {
      const std::string combined = c.combined();
      const std::size_t phrases = c.phrase_count();
      const std::vector<PhraseList> lists = c.lists();
      // Caps just below, at and just above each list's row count.
      auto rows = f.rows(c.table, c.weights, combined, c.content);
      std::set<std::size_t> caps{1};
      for (const auto& spec : lists) {
        const std::size_t n = expected_list(rows, spec, rows.size() + 1).rows.size();
        for (std::size_t cap : {n - 1, n, n + 1})
          if (cap >= 1) caps.insert(cap);
      }
      std::string t(c.table);
      auto st = f.store->db().prepare("SELECT rowid, bm25_kept(" + t + ", ?2, " + std::string(c.weights) + ") FROM " +
                                      t + " WHERE " + t + " MATCH ?1 AND rowid BETWEEN ?3 AND ?4");
      ASSERT_TRUE(st) << st.error().message;
      // The rows holding each phrase, counted over each slice and summed.
      auto count = f.store->db().prepare("SELECT bm25_count(" + t + ", ?2) FROM " + t + " WHERE " + t +
                                         " MATCH ?1 AND rowid BETWEEN ?3 AND ?4");
      ASSERT_TRUE(count) << count.error().message;
      std::vector<std::int64_t> want_hits(phrases), want_within(phrases);
      for (const auto& [rowid, row] : rows)
        for (std::size_t p = 0; p < phrases; ++p) {
          want_hits[p] += row.parts[p].columns != 0;
          want_within[p] += (row.parts[p].columns & c.content) != 0;
        }
      std::vector<PhraseCounts> counted;  // per cut
      for (const auto& cut : cuts) {
        PhraseCounts sum{c.content, {}, {}, {}};
        for (std::size_t k = 0; k <= cut.size(); ++k) {
          PhraseCounts slice{c.content, {}, {}, {}};
          ASSERT_TRUE(count->bind_all(combined, slice.pointer(), k == 0 ? kLeast : cut[k - 1] + 1,
                                      k == cut.size() ? kMost : cut[k]));
          ASSERT_TRUE(count->run());
          count->reset();
          sum.add(slice);
        }
        EXPECT_EQ(sum.hits, want_hits) << cut.size() + 1 << " slices";
        EXPECT_EQ(sum.within_hits, want_within) << cut.size() + 1 << " slices";
        counted.push_back(std::move(sum));
      }
      // The rows some list of `kept` took, scanning [first, last].
      auto scan = [&](KeptRows& kept, std::int64_t first, std::int64_t last) {
        std::set<std::int64_t> taken;
        EXPECT_TRUE(st->bind_all(combined, kept.pointer(), first, last));
        while (st->step().value())
          if (st->integer(1) != 0) taken.insert(st->integer(0));
        st->reset();
        return taken;
      };
      for (std::size_t cap : caps) {
        KeptRows whole(lists, phrases, cap);
        (void)scan(whole, kLeast, kMost);
        ASSERT_TRUE(whole.usable());
        const std::size_t whole_seen = whole.seen();
        const auto want = whole.take_lists();
        for (std::size_t ci = 0; ci < cuts.size() * 2; ++ci) {
          const auto& cut = cuts[ci / 2];
          const bool given_counts = ci % 2 == 1;
          std::string where;
          for (auto at : cut) where += " " + std::to_string(at);
          SCOPED_TRACE(std::string(c.table) + " " + combined + ", cap " + std::to_string(cap) + ", cut at" + where +
                       (given_counts ? ", counted beforehand" : "") +
                       (notes.empty() ? ", small fixture" : ", scattered notes"));
          std::vector<KeptRows> parts;
          std::vector<std::set<std::int64_t>> taken;
          for (std::size_t k = 0; k <= cut.size(); ++k) {
            parts.emplace_back(lists, phrases, cap);
            if (given_counts) parts.back().use_counts(counted[ci / 2]);
            taken.push_back(scan(parts.back(), k == 0 ? kLeast : cut[k - 1] + 1, k == cut.size() ? kMost : cut[k]));
          }
          // The slice a rowid fell in.
          auto slice_of = [&](std::int64_t rowid) {
            std::size_t k = 0;
            while (k < cut.size() && rowid > cut[k]) ++k;
            return k;
          };
          for (std::size_t k = 1; k < parts.size(); ++k) parts[0].absorb(std::move(parts[k]));
          ASSERT_TRUE(parts[0].usable());
          EXPECT_EQ(parts[0].seen(), whole_seen);
          const auto got = parts[0].take_lists();
          ASSERT_EQ(got.size(), want.size());
          for (std::size_t l = 0; l < want.size(); ++l) {
            SCOPED_TRACE("list " + std::to_string(l));
            EXPECT_EQ(got[l].scored, want[l].scored);
            ASSERT_EQ(got[l].rows.size(), want[l].rows.size());
            for (std::size_t r = 0; r < want[l].rows.size(); ++r) {
              const auto &g = got[l].rows[r], &w = want[l].rows[r];
              EXPECT_EQ(g.rowid, w.rowid) << "at " << r;
              EXPECT_EQ(std::bit_cast<std::uint64_t>(g.score), std::bit_cast<std::uint64_t>(w.score)) << "at " << r;
              EXPECT_EQ(g.seen, w.seen) << "at " << r;
              EXPECT_TRUE(taken[slice_of(g.rowid)].contains(g.rowid)) << "at " << r;
            }
          }
        }
      }
    }
  }
}

TEST(Bm25Kept, TellsWhenFts5SawAnotherNumberOfPhrasesOrNothingWasBound) {
  Fixture f;
  KeptRows kept({{0, 2, ~0u, false, true}}, 2, 10);
  auto st = f.store->db().prepare("SELECT rowid, bm25_kept(fts_morph, ?2) FROM fts_morph WHERE fts_morph MATCH ?1");
  ASSERT_TRUE(st->bind_all(std::string("\"검색\""), kept.pointer()));
  while (st->step().value()) EXPECT_EQ(st->integer(1), 0);
  EXPECT_FALSE(kept.usable());

  auto unbound = f.store->db().prepare("SELECT bm25_kept(fts_morph, NULL) FROM fts_morph WHERE fts_morph MATCH '검색'");
  ASSERT_TRUE(unbound);
  EXPECT_FALSE(unbound->step());
}

}  // namespace
}  // namespace knowledge_core::indexing
