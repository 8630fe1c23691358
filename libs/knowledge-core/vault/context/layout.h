// How one found note is prepared before any budget is spent: the pieces the
// search matched, the whole sections they fall in, the short passages the
// judge scores, and the text the external check reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/candidates.h"
#include "retrieval/results.h"
#include "text/markdown.h"
#include "vault/context/records.h"

namespace knowledge_core::context {

// Where the lines of a text start, so that the line numbers of a piece cost
// a binary search instead of a walk over a note that may be 10 MiB.
class LineIndex {
 public:
  explicit LineIndex(std::string_view text);
  // Line feeds in [0, byte).
  std::uint32_t feeds_before(std::uint32_t byte) const;

 private:
  std::vector<std::uint32_t> feeds_;
};

// The piece [start, end) of the text with its line numbers: the line start
// is one more than the line feeds before it; an empty piece has one line.
// Both offsets lie on character boundaries.
ContextPart source_part(std::string_view text, const LineIndex& lines, std::uint32_t start, std::uint32_t end,
                        std::vector<std::string> heading_path, bool cut);
ContextPart source_part(std::string_view text, std::uint32_t start, std::uint32_t end,
                        std::vector<std::string> heading_path, bool cut);

// The start of the text's first content line, at most `limit` characters:
// leading blank lines, headings, "---" and key lines such as "date: ..." or
// "- Source: ..." are skipped (none are when every line is one of them).
// A view into `text`.
std::string_view judge_passage(std::string_view text, std::size_t limit);

struct Layout {
  ContextPart whole;                     // the entire note, not cut
  std::size_t chars = 0;                 // characters of the note
  LineIndex lines{std::string_view()};   // of the note's text
  std::vector<std::string> passages;     // for the judge, at most 3
  std::string check_text;                // for the external check
  std::vector<ContextPart> parts;        // matched pieces; after judging, best first
  std::vector<std::size_t> passage_parts;  // per passage, its piece in `parts`
  std::vector<indexing::markdown::Section> outline_sections;
  std::optional<std::vector<ContextPart>> section_parts;  // matched sections whole, by byte start
  std::optional<std::uint32_t> focus_line;
  std::optional<std::uint32_t> focus_byte;
  bool prefer_whole = false;
};

// `chunks` are the hit's matched chunks as the ranked search gives them,
// best first; `text` is the note as read now.
Layout layout(const SearchHit& hit, std::string_view text, const std::vector<retrieval::ChunkMatch>& chunks);

// The whole note is worth showing: it is short (under 3001 characters), or
// the matched sections hold at least half of its characters.
bool prefers_whole(std::size_t note_chars, const std::vector<ContextPart>& sections);

}  // namespace knowledge_core::context
