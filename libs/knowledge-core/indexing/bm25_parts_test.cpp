// bm25_parts against FTS5's own bm25, row by row and bit for bit: the parts
// of a row add up to bm25 of the whole expression, the parts of one form of
// an OR add up to bm25 of that form asked alone, on exactly its rows, and
// the columns tell which rows a column filter keeps.
#include "indexing/bm25_parts.h"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>

#include "indexing/index_store.h"
#include "platform/sha256.h"
#include "testing/temp.h"

namespace knowledge_core::indexing {
namespace {

struct Fixture {
  testing::TempDir dir;
  std::optional<IndexStore> store;

  Fixture() {
    store.emplace(IndexStore::open(dir.path()).value());
    const std::pair<std::string_view, std::string_view> notes[] = {
        {"검색/색인.md", "# 검색 색인\n\n검색 색인을 다시 만든다. 색인 갱신은 검색 직전에.\n"},
        {"검색/성능.md", "# 성능\n\n검색 성능 측정. 검색 검색 검색 반복되는 검색어.\n"},
        {"dev/cache.md", "# Cache index build\n\nThe cache keeps the index build warm; build once, cache twice.\n"},
        {"dev/parser.md", "# Parser\n\nparser merges tokens; the cache is not involved.\n\n## Index\n\nindex of tokens\n"},
        {"일기.md", "# 오늘\n\n형태소 분석기를 써 보았다. 분석 결과는 검색에 쓴다.\n"},
        {"긴 노트.md", "# 긴 노트\n\n문서를 정리했다. 문서 정리 문서 정리 문서 정리.\n\n## 검색\n\n검색어 사전.\n"},
        {"short.md", "cache\n"},
        {"색인/목록.md", "# 목록\n\n아무 내용 없음.\n"},  // «색인» only in the path
    };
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

}  // namespace
}  // namespace knowledge_core::indexing
