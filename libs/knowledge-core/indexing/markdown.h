// Markdown structure: fenced code state per line.
#pragma once

#include <string_view>

namespace knowledge_core::indexing::markdown {

// Outside a fence (length 0), or inside one opened by `length` (3 or more)
// backticks or tildes.
struct Fence {
  char marker = 0;
  unsigned length = 0;

  bool open() const { return length != 0; }
  bool operator==(const Fence&) const = default;
};

// The fence state after `line` (with or without its line break).
Fence fence_after(Fence before, std::string_view line);

}  // namespace knowledge_core::indexing::markdown
