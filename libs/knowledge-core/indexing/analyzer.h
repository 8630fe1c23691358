// The analyzers that turn note text and query text into what the index
// stores and what queries are compared with. Both sides go through the same
// functions, so equal words meet in equal tokens. None of them fails; an
// empty input gives an empty result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace knowledge_core::indexing {

struct Morpheme {
  std::string surface;   // lower-cased
  bool content = false;  // noun, numeral, foreign word, hanja, number or unknown word

  bool operator==(const Morpheme&) const = default;
};

// The morphemes of the text in order, particles, endings, symbols and affixes
// left out. Empty for every input when the Korean analyser could not be
// built (Segmenter::shared_status says why).
std::vector<Morpheme> analyze(std::string_view text);

// The surfaces of analyze() joined by single spaces.
std::string lexical(std::string_view text);

// The surfaces of analyze(), in order.
std::vector<std::string> morphemes(std::string_view text);

// Leading byte-order marks removed, then NFC; nothing else changes.
std::string verbatim(std::string_view text);

// NFC, each character lower-cased on its own, "-" and "_" read as blanks,
// white-space runs collapsed: "My-Note_Title" and "my note  title" meet.
std::string identity(std::string_view text);

// Identifiers, paths, versions and addresses ("c++", "src/main.rs:12"), each
// followed by its "/" and ":" pieces when it has several; ASCII letters
// lower-cased; repeats kept.
std::vector<std::string> technical(std::string_view text);

}  // namespace knowledge_core::indexing
