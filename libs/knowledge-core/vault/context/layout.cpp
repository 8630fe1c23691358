#include "vault/context/layout.h"

#include <algorithm>
#include <array>

#include "embedding/passage.h"
#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::context {

namespace {

using indexing::markdown::Section;

constexpr std::size_t kPassageChars = 500;
constexpr std::size_t kCheckChars = 1000;
constexpr std::size_t kPassages = 3;
constexpr std::size_t kShortNoteChars = 3001;

constexpr std::array<std::string_view, 10> kMetadataKeys = {"url",     "date",    "tags",    "날짜",   "출처",
                                                            "source",  "created", "updated", "대주제", "발행일"};

bool on_boundary(std::string_view text, std::uint32_t offset) {
  if (offset > text.size()) return false;
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

bool inside(std::uint32_t start, std::uint32_t end, std::uint32_t outer_start, std::uint32_t outer_end) {
  return start >= outer_start && end <= outer_end;
}

bool covers(const ContextPart& p, std::uint32_t start, std::uint32_t end) {
  return inside(start, end, p.byte_start, p.byte_end);
}

bool starts_within(std::uint32_t at, std::uint32_t start, std::uint32_t end) { return at >= start && at < end; }

bool metadata_line(std::string_view line) {
  std::string_view trimmed = text::trim_white(line);
  if (trimmed.empty() || trimmed.starts_with('#') || trimmed == "---") return true;
  std::size_t lead = line.find_first_not_of(" *-");
  if (lead == std::string_view::npos) return false;
  std::string_view rest = line.substr(lead);
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return false;
  std::string key = text::lowercase(text::trim_white(rest.substr(0, colon)));
  return std::find(kMetadataKeys.begin(), kMetadataKeys.end(), key) != kMetadataKeys.end();
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < limit && i < text.size(); ++n) text::next_code_point(text, i);
  return text.substr(0, i);
}

// A heading line followed only by blank lines.
bool heading_only(std::string_view text, const Section& s) {
  std::string_view body = text.substr(s.byte_start, s.byte_end - s.byte_start);
  std::size_t nl = body.find('\n');
  return nl == std::string_view::npos || text::trim_white(body.substr(nl + 1)).empty();
}

bool extends(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A matched section whose heading stands alone is shown with the
// subsections below it, unless another match starts among them.
void widen_heading_only(std::string_view text, const std::vector<Section>& outline, std::vector<Section>& matched) {
  for (std::size_t m = 0; m < matched.size();) {
    const Section& s = matched[m];
    auto at = std::find(outline.begin(), outline.end(), s);
    if (s.heading_path.empty() || at == outline.end() || !heading_only(text, s)) {
      ++m;
      continue;
    }
    auto run_end = at + 1;
    while (run_end != outline.end() && extends(run_end->heading_path, s.heading_path)) ++run_end;
    if (run_end == at + 1) {
      ++m;
      continue;
    }
    const Section& last = *(run_end - 1);
    bool other_inside = false;
    for (std::size_t o = 0; o < matched.size(); ++o)
      if (o != m && matched[o].line_start > s.line_start && matched[o].line_start <= last.line_end) other_inside = true;
    if (other_inside) {
      matched.erase(matched.begin() + static_cast<std::ptrdiff_t>(m));
      continue;
    }
    matched[m].line_end = last.line_end;
    matched[m].byte_end = last.byte_end;
    ++m;
  }
}

const Section* first_containing(const std::vector<Section>& sections, std::uint32_t start, std::uint32_t end) {
  for (const auto& s : sections)
    if (inside(start, end, s.byte_start, s.byte_end)) return &s;
  return nullptr;
}

std::uint32_t offset_in(std::string_view outer, std::string_view inner) {
  return static_cast<std::uint32_t>(inner.data() - outer.data());
}

std::string check_text(const SearchHit& hit, std::string_view text, const std::vector<Section>& matched,
                       const std::vector<ContextPart>& parts, const std::vector<std::size_t>& chosen) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> taken;
  std::vector<std::string> passages;
  for (std::size_t index : chosen) {
    const ContextPart& piece = parts[index];
    bool seen = std::any_of(taken.begin(), taken.end(),
                            [&](const auto& r) { return starts_within(piece.byte_start, r.first, r.second); });
    if (seen) continue;
    const Section* section = first_containing(matched, piece.byte_start, piece.byte_end);
    std::uint32_t end = section ? section->byte_end : static_cast<std::uint32_t>(text.size());
    std::string_view p = judge_passage(text.substr(piece.byte_start, end - piece.byte_start), kCheckChars);
    taken.emplace_back(piece.byte_start, piece.byte_start + static_cast<std::uint32_t>(p.size()));
    if (passages.empty()) {
      passages.push_back(embedding::passage(hit.title, piece.heading_path, p));
    } else {
      passages.push_back(text::nfc(text::join(piece.heading_path, " > ") + "\n" + std::string(text::trim_white(p))));
    }
  }
  return text::join(passages, "\n\u2026\n");
}

}  // namespace

LineIndex::LineIndex(std::string_view text) {
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    feeds_.push_back(static_cast<std::uint32_t>(at));
}

std::uint32_t LineIndex::feeds_before(std::uint32_t byte) const {
  return static_cast<std::uint32_t>(std::lower_bound(feeds_.begin(), feeds_.end(), byte) - feeds_.begin());
}

ContextPart source_part(std::string_view text, const LineIndex& lines, std::uint32_t start, std::uint32_t end,
                        std::vector<std::string> heading_path, bool cut) {
  ContextPart p;
  p.heading_path = std::move(heading_path);
  p.byte_start = start;
  p.byte_end = end;
  p.content = std::string(text.substr(start, end - start));
  p.cut = cut;
  p.line_start = lines.feeds_before(start) + 1;
  std::uint32_t content_lines = lines.feeds_before(end) - lines.feeds_before(start);
  if (!p.content.empty() && p.content.back() != '\n') ++content_lines;
  p.line_end = p.line_start - 1 + std::max<std::uint32_t>(content_lines, 1);
  return p;
}

ContextPart source_part(std::string_view text, std::uint32_t start, std::uint32_t end,
                        std::vector<std::string> heading_path, bool cut) {
  return source_part(text, LineIndex(text), start, end, std::move(heading_path), cut);
}

std::string_view judge_passage(std::string_view text, std::size_t limit) {
  std::size_t from = 0;
  bool all_metadata = true;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t nl = text.find('\n', at);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!metadata_line(text.substr(at, end - at))) {
      from = at;
      all_metadata = false;
      break;
    }
    at = end;
  }
  if (all_metadata) from = 0;
  return first_chars(text.substr(from), limit);
}

bool prefers_whole(std::size_t note_chars, const std::vector<ContextPart>& sections) {
  if (note_chars < kShortNoteChars) return true;
  std::size_t held = 0;
  for (const auto& s : sections) held += text::count_chars(s.content);
  return 2 * held >= note_chars;
}

Layout layout(const SearchHit& hit, std::string_view text, const std::vector<retrieval::ChunkMatch>& chunks) {
  Layout out;
  out.lines = LineIndex(text);
  const auto length = static_cast<std::uint32_t>(text.size());
  out.whole = source_part(text, out.lines, 0, length, {}, false);
  out.chars = text::count_chars(text);
  out.outline_sections = indexing::markdown::outline(hit.relative_path, text).sections;
  const auto& outline = out.outline_sections;
  const bool verified = hit.source_state == "verified";
  const bool has_headings =
      std::any_of(outline.begin(), outline.end(), [](const Section& s) { return !s.heading_path.empty(); });

  // The matched pieces and the sections they fall in. Chunk offsets are
  // trusted only while the note is as the index saw it; a changed note shows
  // whole sections found again by their headings.
  std::vector<Section> matched;
  std::vector<ContextPart>& pieces = out.parts;
  auto matched_at = [&](std::uint32_t start) {
    return std::any_of(matched.begin(), matched.end(), [&](const Section& s) { return s.byte_start == start; });
  };
  for (const auto& chunk : chunks) {
    std::optional<Section> section;
    std::uint32_t start = chunk.byte_start, end = chunk.byte_end;
    if (has_headings && verified) {
      for (const auto& s : outline)
        if (s.heading_path == chunk.heading_path && s.line_start <= chunk.line_start && chunk.line_start <= s.line_end) {
          section = s;
          break;
        }
    } else if (has_headings) {
      for (const auto& s : outline)
        if (s.heading_path == chunk.heading_path && !matched_at(s.byte_start)) {
          section = s;
          start = s.byte_start;
          end = s.byte_end;
          break;
        }
    } else if (verified) {
      section = Section{{}, chunk.line_start, chunk.line_end, chunk.byte_start, chunk.byte_end};
    }
    if (!section || end < start || !on_boundary(text, start) || !on_boundary(text, end)) continue;
    if (std::none_of(pieces.begin(), pieces.end(), [&](const ContextPart& p) { return covers(p, start, end); }))
      pieces.push_back(source_part(text, out.lines, start, end, chunk.heading_path, true));
    if (!matched_at(section->byte_start)) matched.push_back(*section);
  }

  widen_heading_only(text, outline, matched);
  std::stable_sort(matched.begin(), matched.end(),
                   [](const Section& a, const Section& b) { return a.byte_start < b.byte_start; });
  std::erase_if(pieces, [&](const ContextPart& p) { return !first_containing(matched, p.byte_start, p.byte_end); });

  // Each piece starts at its content, past headings and key lines.
  for (auto& piece : pieces) {
    const Section* section = first_containing(matched, piece.byte_start, piece.byte_end);
    std::string_view rest = text.substr(piece.byte_start, section->byte_end - piece.byte_start);
    std::string_view p = judge_passage(rest, kPassageChars);
    std::uint32_t start = piece.byte_start + offset_in(rest, p);
    std::uint32_t end = start < piece.byte_end ? piece.byte_end : start + static_cast<std::uint32_t>(p.size());
    piece = source_part(text, out.lines, start, end, std::move(piece.heading_path), true);
  }
  if (pieces.empty()) {
    std::string_view p = judge_passage(text, kPassageChars);
    std::uint32_t start = offset_in(text, p);
    pieces.push_back(source_part(text, out.lines, start, start + static_cast<std::uint32_t>(p.size()), {}, true));
  }

  for (std::size_t i = 0; i < pieces.size() && out.passage_parts.size() < kPassages; ++i) {
    bool nested = std::any_of(out.passage_parts.begin(), out.passage_parts.end(), [&](std::size_t c) {
      return starts_within(pieces[i].byte_start, pieces[c].byte_start, pieces[c].byte_end);
    });
    if (nested) continue;
    out.passage_parts.push_back(i);
    out.passages.push_back(
        embedding::passage(hit.title, pieces[i].heading_path, judge_passage(pieces[i].content, kPassageChars)));
  }
  out.check_text = check_text(hit, text, matched, pieces, out.passage_parts);

  if (!matched.empty()) {
    std::vector<ContextPart> sections;
    for (const auto& s : matched)
      sections.push_back(source_part(text, out.lines, s.byte_start, s.byte_end, s.heading_path, false));
    out.section_parts = std::move(sections);
  }
  out.prefer_whole = !out.section_parts || prefers_whole(out.chars, *out.section_parts);
  out.focus_line = pieces.front().line_start;
  out.focus_byte = pieces.front().byte_start;
  return out;
}

}  // namespace knowledge_core::context
