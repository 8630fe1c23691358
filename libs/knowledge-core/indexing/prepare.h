// Note preparation: every value the index writes for one note, analysed up
// front so that writing it is nothing but inserts. Runs outside the index
// transaction, on any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge_core::indexing {

enum class TermField : std::uint8_t { title_or_path = 0, body = 1 };

struct Term {
  std::string text;
  TermField field = TermField::body;

  // By the text's bytes, then by field.
  auto operator<=>(const Term&) const = default;
};

struct PreparedChunk {
  std::string heading_path;    // compact JSON array of the headings, outermost first
  std::string morph_headings;  // lexical() of the headings joined by "\n"
  std::string morph_body;      // lexical() of the chunk's text
  std::string exact_body;      // verbatim() of the chunk's text
  std::uint32_t line_start = 1;
  std::uint32_t line_end = 1;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;

  bool operator==(const PreparedChunk&) const = default;
};

struct PreparedNote {
  std::string hash;  // SHA-256 of the note's bytes, lowercase hex
  std::string title;
  std::string title_key;  // identity() of the title
  std::string name_key;   // identity() of the file title
  std::string morph_title;
  std::string morph_path;
  std::string exact_title;
  std::string exact_path;
  std::vector<Term> terms;  // sorted, no repeats; one entry per field a term occurs in
  std::vector<PreparedChunk> chunks;  // in note order; at least one
};

// `text` is the note's content as valid UTF-8; `hash` is passed through.
PreparedNote prepare(std::string_view relative_path, std::string_view text, std::string hash);

}  // namespace knowledge_core::indexing
