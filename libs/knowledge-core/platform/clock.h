// Wall-clock time as the stored records write it.
#pragma once

#include <cstdint>

namespace knowledge_core::platform {

// Whole milliseconds since the Unix epoch: 0 when the clock reads earlier,
// the largest value when it would overflow.
std::int64_t unix_ms();

}  // namespace knowledge_core::platform
