#include "indexing/markdown.h"

#include "text/unicode.h"

namespace knowledge_core::indexing::markdown {

namespace {

std::size_t run_of(std::string_view s, char c) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == c) ++n;
  return n;
}

bool only_white_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!text::is_white_space(text::next_code_point(s, i))) return false;
  }
  return true;
}

}  // namespace

Fence fence_after(Fence before, std::string_view line) {
  std::size_t spaces = run_of(line, ' ');
  if (spaces > 3) return before;
  std::string_view rest = line.substr(spaces);

  if (!before.open()) {
    if (rest.empty()) return before;
    if (std::size_t n = run_of(rest, '`'); n >= 3) {
      if (rest.substr(n).find('`') == std::string_view::npos) return Fence{'`', static_cast<unsigned>(n)};
      return before;
    }
    if (std::size_t n = run_of(rest, '~'); n >= 3) return Fence{'~', static_cast<unsigned>(n)};
    return before;
  }

  std::size_t n = run_of(rest, before.marker);
  if (rest.empty() || n < before.length) return before;
  if (only_white_space(rest.substr(n))) return Fence{};
  return before;
}

}  // namespace knowledge_core::indexing::markdown
