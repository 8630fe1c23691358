#include "text/budget.h"

#include <cmath>
#include <optional>

#include "text/markdown.h"
#include "text/unicode.h"

namespace knowledge_core::text {

double weigh(char32_t c) {
  if ((c >= 0xAC00 && c <= 0xD7A3) || (c >= 0x3131 && c <= 0x318E)) return 0.8;
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3040 && c <= 0x30FF)) return 1.2;
  if (is_white_space(c)) return 0.5;
  if (c < 0x80) return 0.25;
  return 0.9;
}

double weigh(std::string_view text) {
  double total = 0;
  for (std::size_t i = 0; i < text.size();) total += weigh(next_code_point(text, i));
  return total;
}

std::uint32_t tokens(double estimate) {
  double up = std::ceil(estimate);
  if (!(up > 0)) return 0;
  if (up >= 4294967295.0) return UINT32_MAX;
  return static_cast<std::uint32_t>(up);
}

namespace {

bool fits(double total, std::uint32_t budget) { return std::ceil(total) <= static_cast<double>(budget); }

bool blank(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    if (!is_white_space(next_code_point(line, i))) return false;
  }
  return true;
}

}  // namespace

std::string_view cut_at_block(std::string_view text, std::uint32_t budget) {
  indexing::markdown::Fence fence;
  std::optional<std::size_t> line_end, block_end;
  double total = 0;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(start, end - start);
    total += weigh(line);
    if (!fits(total, budget)) {
      if (block_end) return text.substr(0, *block_end);
      if (line_end) return text.substr(0, *line_end);
      double sum = 0;
      std::size_t i = 0;
      while (i < text.size()) {
        std::size_t next = i;
        sum += weigh(next_code_point(text, next));
        if (!fits(sum, budget)) break;
        i = next;
      }
      return text.substr(0, i);
    }
    fence = indexing::markdown::fence_after(fence, line);
    if (!fence.open()) {
      line_end = end;
      if (blank(line)) block_end = end;
    }
    start = end;
  }
  return text;
}

}  // namespace knowledge_core::text
