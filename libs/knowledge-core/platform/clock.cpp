#include "platform/clock.h"

#include <chrono>
#include <climits>

namespace knowledge_core::platform {

std::int64_t unix_ms() {
  using namespace std::chrono;
  auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = duration_cast<seconds>(since).count();
  auto sub_ms = duration_cast<milliseconds>(since).count() % 1000;
  std::int64_t out;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs), std::int64_t{1000}, &out) ||
      __builtin_add_overflow(out, static_cast<std::int64_t>(sub_ms), &out))
    return INT64_MAX;
  return out;
}

}  // namespace knowledge_core::platform
