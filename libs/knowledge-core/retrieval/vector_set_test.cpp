#include "retrieval/vector_set.h"

#include <gtest/gtest.h>

#include <cmath>

#include "indexing/index_store.h"
#include "retrieval/fusion.h"

namespace knowledge_core::retrieval {
namespace {

// The tables a vector set reads, in memory: (chunk id, note id, vector).
sql::Connection vectors_db(const std::vector<std::tuple<std::int64_t, std::int64_t, std::vector<float>>>& rows) {
  auto db = *sql::Connection::open(":memory:");
  EXPECT_TRUE(db.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                      "CREATE TABLE chunks(id INTEGER PRIMARY KEY, note INTEGER NOT NULL);"
                      "CREATE TABLE chunk_vector(chunk INTEGER PRIMARY KEY, vector BLOB NOT NULL);"
                      "INSERT INTO meta VALUES ('model_gen', 'm');"));
  for (const auto& [chunk, note, v] : rows) {
    EXPECT_TRUE(db.execute("INSERT INTO chunks VALUES (?1, ?2)", chunk, note));
    std::string blob = indexing::store::encode_vector(v);
    EXPECT_TRUE(db.execute("INSERT INTO chunk_vector VALUES (?1, ?2)", chunk, sql::Blob(blob)));
  }
  return db;
}

std::vector<float> unit(std::initializer_list<float> xs) {
  std::vector<float> v(xs);
  float n = 0;
  for (float x : v) n += x * x;
  for (float& x : v) x /= std::sqrt(n);
  return v;
}

TEST(VectorSet, SingleNoteStaysAsStored) {
  auto db = vectors_db({{1, 10, unit({1, 0, 0})}});
  auto set = VectorSet::load(indexing::IndexReader(db), 3);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->center(), unit({1, 0, 0}));
  EXPECT_EQ(std::vector<float>(set->vector(0), set->vector(0) + 3), unit({1, 0, 0}));
  auto n = set->nearest(unit({0, 1, 0}), 10, nullptr);
  ASSERT_EQ(n.hits.size(), 1u);
  EXPECT_EQ(n.hits[0].note, 10);
  EXPECT_EQ(set->current_stamp(), (VectorStamp{1, 1, "m"}));
}

TEST(VectorSet, SkipsBlobsOfTheWrongWidth) {
  auto db = vectors_db({{1, 10, unit({1, 0, 0})}, {2, 11, {0.5f, 0.5f}}, {3, 12, unit({0, 1, 0})}});
  auto set = VectorSet::load(indexing::IndexReader(db), 3);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->size(), 2u);
}

TEST(VectorSet, TiesAndLimits) {
  // Notes 20 and 21 score the same; 21's two chunks too.
  auto db = vectors_db({{1, 21, unit({1, 1, 0})}, {2, 21, unit({1, 1, 0})}, {3, 20, unit({1, 1, 0})},
                        {4, 22, unit({-1, 0, 1})}});
  auto set = VectorSet::load(indexing::IndexReader(db), 3);
  auto n = set->nearest(unit({1, 1, 0}), 10, nullptr);
  ASSERT_EQ(n.hits.size(), 3u);
  EXPECT_EQ(n.hits[0].note, 20) << "equal scores: lower note id first";
  EXPECT_EQ(n.hits[1].note, 21);
  EXPECT_EQ(n.hits[1].chunk, 1) << "of equal chunks the first loaded stays";
  EXPECT_FALSE(n.outlier_floor);
  EXPECT_EQ(set->nearest(unit({1, 1, 0}), 2, nullptr).hits.size(), 2u);
  std::set<std::int64_t> none;
  auto empty = set->nearest(unit({1, 1, 0}), 10, &none);
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_FALSE(empty.outlier_floor);
}

TEST(VectorSet, OutlierFloorFromFiveHundredNotes) {
  for (int notes : {499, 500}) {
    SCOPED_TRACE(notes);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::vector<float>>> rows;
    for (int i = 0; i < notes; ++i)
      rows.emplace_back(i + 1, i + 1, unit({std::cos(i * 0.1f), std::sin(i * 0.1f), 0.3f}));
    auto db = vectors_db(rows);
    auto set = VectorSet::load(indexing::IndexReader(db), 3);
    auto n = set->nearest(unit({1, 0, 0}), 5, nullptr);
    EXPECT_EQ(n.hits.size(), 5u);
    EXPECT_EQ(n.outlier_floor.has_value(), notes == 500);
  }
}

TEST(VectorSet, ContextChunksKeepSixteenBest) {
  std::vector<std::tuple<std::int64_t, std::int64_t, std::vector<float>>> rows;
  for (int i = 0; i < 20; ++i) rows.emplace_back(i + 1, 7, unit({1.0f, i * 0.05f, 0}));
  rows.emplace_back(100, 8, unit({0, 0, 1}));
  auto db = vectors_db(rows);
  auto set = VectorSet::load(indexing::IndexReader(db), 3);
  auto chunks = set->context_chunks(unit({1, 0, 0}), {7});
  ASSERT_EQ(chunks.at(7).size(), 16u);
  EXPECT_FALSE(chunks.contains(8));
  EXPECT_TRUE(set->context_chunks(unit({1, 0, 0}), {}).empty());
}

TEST(VectorSet, DocumentCenterWeighsNotesEqually) {
  // Note 1 has two chunks along x, note 2 one along y.
  auto c = document_center({1, 1, 2}, {1, 0, 1, 0, 0, 1}, 2);
  EXPECT_FLOAT_EQ(c[0], 0.5f);
  EXPECT_FLOAT_EQ(c[1], 0.5f);
  EXPECT_EQ(document_center({}, {}, 2), (std::vector<float>{0, 0}));
}

TEST(Fusion, FixedOrder) {
  const std::int64_t A = 1, B = 2, C = 3, D = 4, E = 5, F = 6;
  EXPECT_EQ(fused_order({A}, {B, C, D}, true, {E, C, F}), (std::vector<std::int64_t>{A, B, E, C, F, D}));
  EXPECT_EQ(fused_order({A}, {B, C, D}, false, {E, C, F}), (std::vector<std::int64_t>{A, E, C, B, F, D}));
  EXPECT_EQ(fused_order({}, {}, false, {E, F}), (std::vector<std::int64_t>{E, F}));
  EXPECT_EQ(fused_order({A, B}, {}, false, {}), (std::vector<std::int64_t>{A, B}));
}

}  // namespace
}  // namespace knowledge_core::retrieval
