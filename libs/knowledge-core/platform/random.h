// Randomness from the kernel.
#pragma once

#include <cstddef>
#include <span>

namespace knowledge_core::platform {

// Fills the buffer from getrandom(2). Never fails: if the kernel source is
// unusable (it only is on kernels older than 3.17), /dev/urandom is read.
void random_bytes(std::span<std::byte> out);

}  // namespace knowledge_core::platform
