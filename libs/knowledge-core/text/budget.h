// Token estimates and cutting text to a token budget. Every budget of the
// system (excerpts, context bundles) is counted with weigh().
#pragma once

#include <cstdint>
#include <string_view>

namespace knowledge_core::text {

// Per character: 0.8 Hangul syllable or compatibility jamo, 1.2 CJK
// ideograph or kana, 0.5 White_Space, 0.25 other ASCII, 0.9 anything else.
double weigh(std::string_view text);
double weigh(char32_t c);

// An estimate as a token count: rounded up, clamped to 32 bits.
std::uint32_t tokens(double estimate);

// The longest start of `text` whose estimate fits `budget`, cut at a blank
// line outside code fences, else at a line end outside fences, else between
// characters (possibly empty). Never fails.
std::string_view cut_at_block(std::string_view text, std::uint32_t budget);

}  // namespace knowledge_core::text
