// A range of whole lines of one note, placed both by line numbers and by byte
// offsets so that a caller can quote it and point back into the file exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "document.h"
#include "text/json.h"
#include "error.h"

namespace knowledge_core {

struct DocumentExcerpt {
  std::string vault_id;
  std::string document_id;
  std::string relative_path;
  Revision revision;
  std::string content;           // the note's bytes [byte_start, byte_end)
  std::uint32_t line_start = 1;  // 1-based, inclusive
  std::uint32_t line_end = 1;
  std::uint32_t total_lines = 1;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;

  // Lines end after each "\n"; a last piece without one counts when not
  // empty, so "a\n" has one line and "" has one empty line. No start means
  // line 1; an end past the last line, or none, means the last line.
  [[nodiscard]] static Result<DocumentExcerpt> from_snapshot(DocumentSnapshot snapshot,
                                                             std::optional<std::uint32_t> start_line,
                                                             std::optional<std::uint32_t> end_line);

  // The excerpt cut with text::cut_at_block to `budget` tokens, and whether
  // nothing had to be cut.
  static std::pair<DocumentExcerpt, bool> within(DocumentExcerpt excerpt, std::uint32_t budget);

  // A generic value, so keys come out in byte order.
  json::Value serialize() const;

  bool operator==(const DocumentExcerpt&) const = default;
};

}  // namespace knowledge_core
