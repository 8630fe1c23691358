// Unicode helpers over UTF-8 text, backed by ICU.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace knowledge_core::text {

bool valid_utf8(std::string_view bytes);

// The bytes read as UTF-8, each ill-formed sequence (maximal subpart)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode NFC. The input is read lossily.
std::string nfc(std::string_view s);

// Full Unicode lower-case mapping in the root locale, on the whole string
// (so context-dependent mappings such as final sigma apply).
std::string lowercase(std::string_view s);

// Whether the text is already in NFC, checked without converting it; false
// for ill-formed UTF-8 (nfc() repairs it).
bool is_nfc(std::string_view s);

// Appends the full lower-case mapping of one character taken on its own, so
// no context applies (a capital sigma always becomes the medial form).
void append_lowercase(std::string& out, char32_t c);

// Unicode Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// The White_Space property.
bool is_white_space(char32_t c);

// Decodes the code point at s[i] and advances i; ill-formed input gives
// U+FFFD and skips its maximal subpart.
char32_t next_code_point(std::string_view s, std::size_t& i);

// Whether the text holds a C0 or C1 control character or DEL.
bool has_control_character(std::string_view s);

// The text with every C0 and C1 control character and DEL replaced by
// U+FFFD, except tab, line feed and a carriage return just before a line
// feed; ill-formed sequences become U+FFFD too. What a terminal is shown, so
// that no text can move its cursor, rename its window or clear its screen.
std::string printable(std::string_view s);

// Number of Unicode scalar values (ill-formed subparts count as one each).
std::size_t count_chars(std::string_view s);

void append_utf8(std::string& out, char32_t c);

// The text as scalar values (ill-formed input as U+FFFD) and back.
std::u32string to_utf32(std::string_view s);
std::string to_utf8(std::u32string_view s);

// The text without White_Space characters at the start, the end, or both.
std::string_view trim_white_start(std::string_view s);
std::string_view trim_white_end(std::string_view s);
std::string_view trim_white(std::string_view s);

// ASCII-only case-insensitive equality.
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace knowledge_core::text
