#include "text/markdown.h"

#include <optional>

#include "text/unicode.h"

namespace knowledge_core::indexing::markdown {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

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

std::string_view without_byte_order_marks(std::string_view s) {
  while (s.starts_with(kByteOrderMark)) s.remove_prefix(kByteOrderMark.size());
  return s;
}

std::string_view without_line_break(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

struct Heading {
  std::size_t level;
  std::string_view text;
};

std::optional<Heading> heading(std::string_view line) {
  std::size_t spaces = run_of(line, ' ');
  if (spaces > 3) return std::nullopt;
  std::string_view rest = line.substr(spaces);
  std::size_t level = run_of(rest, '#');
  if (level == 0 || level > 6) return std::nullopt;
  rest.remove_prefix(level);
  if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;

  std::string_view content = text::trim_white(rest);
  // A closing run of "#" must stand apart from the text: "# C#" keeps its
  // "#" while "## Setup ##" and "# #" lose theirs.
  std::size_t closing = 0;
  while (closing < content.size() && content[content.size() - 1 - closing] == '#') ++closing;
  if (closing == content.size()) return Heading{level, {}};
  char before = content[content.size() - 1 - closing];
  if (closing > 0 && (before == ' ' || before == '\t')) content = text::trim_white_end(content.substr(0, content.size() - closing));
  return Heading{level, content};
}

// Line k (0-based) of the text: its bytes including the "\n".
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}

  bool next(std::string_view& line, std::size_t& start) {
    if (offset_ >= text_.size()) return false;
    std::size_t nl = text_.find('\n', offset_);
    std::size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    start = offset_;
    line = text_.substr(offset_, end - offset_);
    offset_ = end;
    return true;
  }

 private:
  std::string_view text_;
  std::size_t offset_ = 0;
};

// The number of lines that belong to front matter (0 when there is none).
std::size_t front_matter_lines(std::string_view text) {
  Lines lines(text);
  std::string_view line;
  std::size_t start;
  if (!lines.next(line, start)) return 0;
  if (text::trim_white_end(without_byte_order_marks(line)) != "---") return 0;
  for (std::size_t number = 2; lines.next(line, start); ++number) {
    std::string_view trimmed = text::trim_white_end(line);
    if (trimmed == "---" || trimmed == "...") return number;
  }
  return 0;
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

Outline outline(std::string_view relative_path, std::string_view text) {
  Outline result;
  std::optional<std::string> title;
  std::vector<std::pair<std::size_t, std::string>> stack;
  const std::size_t front_matter = front_matter_lines(text);
  Fence fence;

  Lines lines(text);
  std::string_view raw;
  std::size_t start;
  for (std::uint32_t number = 1; lines.next(raw, start); ++number) {
    const auto line_end = static_cast<std::uint32_t>(start + raw.size());
    std::string_view line = without_line_break(raw);
    if (number == 1) line = without_byte_order_marks(line);

    std::optional<Heading> found;
    if (number > front_matter) {
      Fence after = fence_after(fence, line);
      if (!fence.open() && !after.open()) found = heading(line);
      fence = after;
    }

    if (found) {
      if (found->level == 1 && !found->text.empty() && !title) title = std::string(found->text);
      while (!stack.empty() && stack.back().first >= found->level) stack.pop_back();
      stack.emplace_back(found->level, std::string(found->text));
      Section& section = result.sections.emplace_back();
      section.heading_path.reserve(stack.size());
      for (const auto& entry : stack) section.heading_path.push_back(entry.second);
      section.line_start = number;
      section.byte_start = static_cast<std::uint32_t>(start);
    } else if (result.sections.empty()) {
      Section& section = result.sections.emplace_back();
      section.line_start = number;
      section.byte_start = static_cast<std::uint32_t>(start);
    }
    Section& open = result.sections.back();
    open.line_end = number;
    open.byte_end = line_end;
  }

  if (result.sections.empty()) result.sections.emplace_back();
  result.title = title ? std::move(*title) : file_title(relative_path);
  return result;
}

std::string file_title(std::string_view relative_path) {
  std::string_view name = relative_path;
  if (std::size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  std::string title(name);
  for (char& c : title) {
    if (c == '-' || c == '_') c = ' ';
  }
  return title;
}

}  // namespace knowledge_core::indexing::markdown
