#include "platform/clock.h"

#include <gtest/gtest.h>

namespace knowledge_core::platform {
namespace {

TEST(Clock, EveryReadingFollowsOneFixedInstant) {
  using namespace std::chrono;
  struct Case {
    system_clock::time_point at;
    std::int64_t ms, ns;
  };
  const std::vector<Case> cases = {
      {system_clock::time_point(milliseconds(1'700'000'000'123)), 1'700'000'000'123, 1'700'000'000'123'000'000},
      {system_clock::time_point(nanoseconds(-1'500'000'000)), 0, -1'500'000'000},
  };
  for (const auto& c : cases) {
    set_fixed_now(c.at);
    EXPECT_EQ(now(), c.at);
    EXPECT_EQ(unix_ms(), c.ms);
    EXPECT_EQ(unix_ns(), c.ns);
  }
  set_fixed_now(std::nullopt);
  auto before = system_clock::now();
  EXPECT_GE(now(), before);
}

}  // namespace
}  // namespace knowledge_core::platform
