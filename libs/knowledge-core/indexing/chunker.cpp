#include "indexing/chunker.h"

#include <algorithm>

#include "text/unicode.h"

namespace knowledge_core::indexing::chunker {

namespace {

constexpr std::size_t kMaxPiece = 800;
constexpr std::size_t kChunkTarget = 600;

struct Line {
  std::size_t start;
  std::size_t end;
};

// A stretch of text with its ranges; lines are 0-based here.
struct Span {
  std::size_t byte_start;
  std::size_t byte_end;
  std::size_t line_first;
  std::size_t line_last;
  std::size_t chars;
};

std::vector<Line> line_table(std::string_view text) {
  std::vector<Line> lines;
  lines.reserve(text.size() / 40 + 1);
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    lines.push_back({start, end});
    start = end;
  }
  return lines;
}

bool blank(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    if (!text::is_white_space(text::next_code_point(line, i))) return false;
  }
  return true;
}

// Packs pieces into chunks as they come, so no list of pieces is kept.
class Packer {
 public:
  Packer(const markdown::Section& section, std::vector<Chunk>& out)
      : headings_(capped_headings(section.heading_path)), out_(out) {}
  Packer(const Packer&) = delete;
  Packer& operator=(const Packer&) = delete;
  ~Packer() { flush(); }

  void add(const Span& piece) {
    if (open_ && current_.chars + piece.chars <= kChunkTarget) {
      current_.byte_end = piece.byte_end;
      current_.line_last = piece.line_last;
      current_.chars += piece.chars;
      return;
    }
    flush();
    current_ = piece;
    open_ = true;
  }

 private:
  void flush() {
    if (!open_) return;
    Chunk& chunk = out_.emplace_back();
    chunk.heading_path = headings_;
    chunk.line_start = static_cast<std::uint32_t>(current_.line_first + 1);
    chunk.line_end = static_cast<std::uint32_t>(current_.line_last + 1);
    chunk.byte_start = static_cast<std::uint32_t>(current_.byte_start);
    chunk.byte_end = static_cast<std::uint32_t>(current_.byte_end);
    open_ = false;
  }

  const std::vector<std::string> headings_;
  std::vector<Chunk>& out_;
  Span current_{};
  bool open_ = false;
};

// Cuts one overlong line into windows of at most kMaxPiece characters, each
// ending after the last white space it holds when it has one.
void add_windows(std::string_view text, const Line& line, std::size_t index, std::size_t chars, Packer& packer) {
  std::size_t start = line.start;
  while (chars > kMaxPiece) {
    std::size_t i = start, cut = 0;
    for (std::size_t n = 0; n < kMaxPiece; ++n) {
      if (text::is_white_space(text::next_code_point(text, i))) cut = i;
    }
    if (cut == 0) cut = i;
    std::size_t taken = text::count_chars(text.substr(start, cut - start));
    packer.add({start, cut, index, index, taken});
    chars -= taken;
    start = cut;
  }
  packer.add({start, line.end, index, index, chars});
}

void add_block(std::string_view text, const std::vector<Line>& lines, const Span& block, Packer& packer) {
  if (block.chars <= kMaxPiece) {
    packer.add(block);
    return;
  }
  for (std::size_t k = block.line_first; k <= block.line_last; ++k) {
    const Line& line = lines[k];
    std::size_t chars = text::count_chars(text.substr(line.start, line.end - line.start));
    if (chars <= kMaxPiece) {
      packer.add({line.start, line.end, k, k, chars});
    } else {
      add_windows(text, line, k, chars, packer);
    }
  }
}

void chunk_section(std::string_view text, const std::vector<Line>& lines, const markdown::Section& section,
                   std::vector<Chunk>& out) {
  Packer packer(section, out);
  markdown::Fence fence;
  bool previous_blank = false;
  Span block{};
  for (std::size_t k = section.line_start - 1; k < section.line_end; ++k) {
    std::string_view line = text.substr(lines[k].start, lines[k].end - lines[k].start);
    bool is_blank = blank(line);
    bool opens = k == section.line_start - 1 || (!fence.open() && previous_blank && !is_blank);
    if (opens) {
      if (k != section.line_start - 1) add_block(text, lines, block, packer);
      block = {lines[k].start, lines[k].end, k, k, 0};
    }
    block.byte_end = lines[k].end;
    block.line_last = k;
    block.chars += text::count_chars(line);
    fence = markdown::fence_after(fence, line);
    previous_blank = is_blank;
  }
  add_block(text, lines, block, packer);
}

}  // namespace

std::vector<std::string> capped_headings(const std::vector<std::string>& path) {
  std::vector<std::string> out;
  std::size_t budget = kHeadingPathCap;
  for (const std::string& heading : path) {
    if (budget == 0) break;
    std::size_t keep = std::min(kHeadingCap, budget), chars = 0, end = 0;
    while (end < heading.size() && chars < keep) {
      text::next_code_point(heading, end);
      ++chars;
    }
    out.push_back(heading.substr(0, end));
    budget -= chars;
  }
  return out;
}

std::vector<Chunk> chunks(std::string_view text, const markdown::Outline& outline) {
  const std::vector<Line> lines = line_table(text);
  std::vector<Chunk> out;
  for (const markdown::Section& section : outline.sections) {
    bool covers_lines = section.line_start >= 1 && section.line_start <= section.line_end &&
                        section.line_end <= lines.size();
    if (lines.empty() || !covers_lines) {
      out.push_back({capped_headings(section.heading_path), section.line_start, section.line_end, section.byte_start,
                     section.byte_end});
      continue;
    }
    chunk_section(text, lines, section, out);
  }
  return out;
}

}  // namespace knowledge_core::indexing::chunker
