// Search by meaning on 10,000 notes of 4 chunks each (384 dimensions):
// loading the vector set, nearest notes on a loaded set, and the fused order.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "indexing/index_store.h"
#include "retrieval/fusion.h"
#include "retrieval/vector_set.h"

namespace knowledge_core::bench {
namespace {

constexpr int kNotes = 10'000;
constexpr int kChunksPerNote = 4;
constexpr std::size_t kDims = 384;

std::vector<float> random_unit(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  std::vector<float> v(kDims);
  float sum = 0;
  for (float& x : v) {
    x = n(rng);
    sum += x * x;
  }
  for (float& x : v) x /= std::sqrt(sum);
  return v;
}

sql::Connection& vectors_db() {
  static sql::Connection db = [] {
    auto c = *sql::Connection::open(":memory:");
    (void)c.exec("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "CREATE TABLE chunks(id INTEGER PRIMARY KEY, note INTEGER NOT NULL);"
                 "CREATE TABLE chunk_vector(chunk INTEGER PRIMARY KEY, vector BLOB NOT NULL);"
                 "INSERT INTO meta VALUES ('model_gen', 'm'); BEGIN;");
    std::mt19937 rng(1);
    std::int64_t chunk = 0;
    for (int note = 1; note <= kNotes; ++note)
      for (int k = 0; k < kChunksPerNote; ++k) {
        ++chunk;
        (void)c.execute("INSERT INTO chunks VALUES (?1, ?2)", chunk, std::int64_t{note});
        std::string blob = indexing::store::encode_vector(random_unit(rng));
        (void)c.execute("INSERT INTO chunk_vector VALUES (?1, ?2)", chunk, sql::Blob(blob));
      }
    (void)c.exec("COMMIT");
    return c;
  }();
  return db;
}

const retrieval::VectorSet& loaded() {
  static retrieval::VectorSet set = *retrieval::VectorSet::load(indexing::IndexReader(vectors_db()), kDims);
  return set;
}

void BM_Load(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(retrieval::VectorSet::load(indexing::IndexReader(vectors_db()), kDims));
}

void BM_Nearest(benchmark::State& state) {
  const auto& set = loaded();
  std::mt19937 rng(7);
  auto q = random_unit(rng);
  for (auto _ : state) benchmark::DoNotOptimize(set.nearest(q, 10, nullptr));
  state.counters["vectors"] = static_cast<double>(set.size());
}

void BM_FusedOrder(benchmark::State& state) {
  std::vector<std::int64_t> strong{1, 2, 3}, weaker, meaning;
  for (int i = 0; i < 500; ++i) weaker.push_back(100 + i);
  for (int i = 0; i < 10; ++i) meaning.push_back(300 + i * 7);
  for (auto _ : state) benchmark::DoNotOptimize(retrieval::fused_order(strong, weaker, true, meaning));
}

BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Nearest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FusedOrder)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace knowledge_core::bench

BENCHMARK_MAIN();
