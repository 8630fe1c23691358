// A search query compiled into what ranking and evidence need: the words,
// their FTS5 match expressions (user text reaches FTS5 only through quote()),
// the identifiers, the words that must stand alone, and the highlights.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace knowledge_core::retrieval {

// One ordinary word of the query.
struct Term {
  std::vector<std::string> variants;  // core form and at most one stripped form, lower case
  std::vector<std::string> parts;     // morphemes, lower case
  std::optional<std::string> morph;   // match expression for fts_morph
  std::optional<std::string> exact;   // match expression for fts_exact
  bool content = false;

  bool operator==(const Term&) const = default;
};

// A short word that must occur as a whole word.
struct Standalone {
  std::string word;
  bool match_case = false;

  bool stands_in(std::string_view text) const;
  bool operator==(const Standalone&) const = default;
};

struct QueryPlan {
  std::string normalized;
  std::string identity_key;
  std::vector<std::string> identifiers;  // lower case, query order, repeats kept
  std::vector<Term> terms;
  std::vector<std::string> highlights;  // longest first
  std::vector<Standalone> standalone;

  std::optional<std::string> phrase_morph() const;
  std::optional<std::string> phrase_verbatim() const;
  bool literal_identifier_query() const;
  // Whether a note's title and file name cover the whole query.
  bool names(std::string_view title, std::string_view file_name) const;
  // Identifiers plus terms.
  std::size_t word_count() const { return identifiers.size() + terms.size(); }
  bool empty() const {
    return terms.empty() && identifiers.empty() && standalone.empty() && identity_key.empty();
  }
};

namespace plan {

// At most 512 characters and 32 words; an empty query passes.
[[nodiscard]] Result<void> validate(std::string_view query);
QueryPlan compile(std::string_view query);
// The text embedded for a search by meaning: the question when given (its
// first 2000 characters after trimming), else the query; NFC.
std::string question(const std::optional<std::string>& question, std::string_view query);
// The identifier form of a word holding a non-ASCII letter or digit.
std::optional<std::string> unicode_identifier(std::string_view word);
// Whether the identifier is written in the text as a whole identifier.
bool identifier_in(std::string_view text, std::string_view identifier);

// The particles stripped from word forms.
const std::vector<std::string_view>& particles();

}  // namespace plan

// FTS5 string quoting: the text in double quotes, inner quotes doubled.
std::string quote(std::string_view text);

}  // namespace knowledge_core::retrieval
