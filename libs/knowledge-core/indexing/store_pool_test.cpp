#include "indexing/store_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "testing/temp.h"

namespace knowledge_core::indexing {
namespace {

// A small index gets no crew. A process's first search gets one for a
// single scan split (opening more costs a fresh process more than it
// saves); once the pool keeps connections, one for both tables' scans at
// once, taking the kept ones first.
TEST(StorePool, TheCrewGrowsOnceThePoolKeepsConnections) {
  testing::TempDir dir;
  StorePool pool;
  const std::size_t cores = std::max(std::thread::hardware_concurrency(), 2u);
  auto crew_size = [&](std::int64_t chunks) {
    auto own = pool.take(dir.path(), Mapping::unmapped);
    EXPECT_TRUE(own);
    return pool.take_crew(dir.path(), chunks).size();
  };
  EXPECT_EQ(crew_size(4095), 0u);
  // The pool keeps one connection, which the search itself takes.
  EXPECT_EQ(crew_size(6 * 4096), std::min<std::size_t>(6, cores) - 1);
  EXPECT_EQ(crew_size(100 * 4096), std::min<std::size_t>(12, cores) - 1);
  EXPECT_EQ(crew_size(3 * 4096), std::min<std::size_t>(6, cores) - 1);
  EXPECT_EQ(crew_size(4096), 0u);
}

}  // namespace
}  // namespace knowledge_core::indexing
