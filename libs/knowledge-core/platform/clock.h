// The one wall clock: every reading of the time of day goes through here,
// so that stored times agree with each other and a test can fix the instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace knowledge_core::platform {

// The current instant, or the one a test set.
std::chrono::system_clock::time_point now();

// Whole milliseconds since the Unix epoch: 0 when the clock reads earlier,
// the largest value when it would overflow.
std::int64_t unix_ms();

// Nanoseconds since the Unix epoch, negative before it, saturating.
std::int64_t unix_ns();

// Fixes the clock at an instant (nullopt: the system's clock again). For
// tests only; not synchronised with readers running meanwhile.
void set_fixed_now(std::optional<std::chrono::system_clock::time_point> instant);

}  // namespace knowledge_core::platform
