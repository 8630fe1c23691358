#include "platform/clock.h"

#include <atomic>
#include <climits>

namespace knowledge_core::platform {

namespace {
// Ticks of the fixed instant; INT64_MIN when the system's clock is read.
std::atomic<std::int64_t> fixed_ticks{INT64_MIN};
}  // namespace

std::chrono::system_clock::time_point now() {
  std::int64_t fixed = fixed_ticks.load(std::memory_order_relaxed);
  if (fixed == INT64_MIN) return std::chrono::system_clock::now();
  return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(fixed));
}

void set_fixed_now(std::optional<std::chrono::system_clock::time_point> instant) {
  fixed_ticks.store(instant ? static_cast<std::int64_t>(instant->time_since_epoch().count()) : INT64_MIN);
}

std::int64_t unix_ms() {
  using namespace std::chrono;
  auto since = now().time_since_epoch();
  if (since.count() < 0) return 0;
  auto secs = duration_cast<seconds>(since).count();
  auto sub_ms = duration_cast<milliseconds>(since).count() % 1000;
  std::int64_t out;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(secs), std::int64_t{1000}, &out) ||
      __builtin_add_overflow(out, static_cast<std::int64_t>(sub_ms), &out))
    return INT64_MAX;
  return out;
}

std::int64_t unix_ns() {
  auto since = now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::duration<long double, std::nano>>(since).count();
  if (ns >= static_cast<long double>(INT64_MAX)) return INT64_MAX;
  if (ns <= static_cast<long double>(INT64_MIN)) return INT64_MIN;
  return static_cast<std::int64_t>(ns);
}

}  // namespace knowledge_core::platform
