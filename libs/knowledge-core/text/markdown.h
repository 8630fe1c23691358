// Markdown structure: fenced code state per line, and a note's outline (its
// title and the sections its headings open).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Lines are 1-based and inclusive; bytes are offsets into the note's text,
// end exclusive, line breaks included.
struct Section {
  std::vector<std::string> heading_path;  // outermost first; empty before the first heading
  std::uint32_t line_start = 1;
  std::uint32_t line_end = 1;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;

  bool operator==(const Section&) const = default;
};

// The sections never overlap and together cover every line of the text.
struct Outline {
  std::string title;
  std::vector<Section> sections;
};

// The first non-empty level-1 heading is the title, else file_title(path).
// Front matter and fenced code never hold headings.
Outline outline(std::string_view relative_path, std::string_view text);

// The last path component without its extension, "-" and "_" read as spaces:
// "notes/my-first_note.md" gives "my first note".
std::string file_title(std::string_view relative_path);

}  // namespace knowledge_core::indexing::markdown
