// The context bundle as one block of Korean text. The rendering is also the
// measure of cost: a note's tokens are the estimate of its rendered text and
// the lists of left-out notes are budgeted as rendered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vault/context/records.h"

namespace knowledge_core::context {

// What the status line of a bundle is allowed beside its notes and lists.
inline constexpr std::uint32_t kStatusLineTokens = 30;

// "8,000": decimal digits with "," between groups of three.
std::string group(std::uint32_t n);

// The lists of left-out notes: not fitted, similar, duplicates, unreadable;
// then one line counting the less relevant notes. Empty without cards.
std::string render_lists(const std::vector<OmittedNote>& cards);

// The one line that stands for `count` cards whose paths did not fit.
std::string summary_line(std::size_t count);

// The lists, or as many cards as fit `spare` tokens and the summary line
// for the rest (the summary alone when no card fits, whatever it weighs).
std::string render_lists_limited(const std::vector<OmittedNote>& cards, std::uint32_t spare);

}  // namespace knowledge_core::context
