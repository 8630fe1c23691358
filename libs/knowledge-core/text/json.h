// JSON writing shared by every writer of the system.
//
// Two key orders exist: a record written by its own writer keeps its keys in
// declaration order (Record); a generic value has the keys of every object in
// ascending byte order (Value; std::map over std::string compares bytes as
// unsigned char). Both print doubles the same way: the shortest text that
// reads back to the same number, whole numbers with ".0"; non-finite numbers
// become null.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace knowledge_core::json {

using Record = nlohmann::ordered_json;
using Value = nlohmann::json;

// Compact text; invalid UTF-8 inside strings is replaced by U+FFFD rather
// than thrown about.
std::string dump(const Record& j);
std::string dump(const Value& j);
// Indented by two blanks.
std::string dump_pretty(const Value& j);
// Compact text, or nullopt when a string inside is not valid UTF-8: for
// records whose text must be stored exactly as given.
std::optional<std::string> dump_exact(const Record& j);

// The double whose shortest text equals the shortest text of the 32-bit
// float, so that a float is written as "0.1" rather than "0.10000000149011612".
double f32(float v);

// Parses without throwing; nullopt on malformed text.
std::optional<Value> parse(std::string_view text);

// Like parse, but an object that names one key twice is malformed too (a
// plain parse keeps the last value silently). The error side says what was
// wrong.
std::expected<Value, std::string> parse_strict(std::string_view text);

// The value, or null when absent.
template <class J, class T>
J or_null(const std::optional<T>& v) {
  return v ? J(*v) : J(nullptr);
}

// The strings of a JSON array of strings; empty when the text is not one.
std::vector<std::string> string_list(std::string_view text);

// A JSON string literal for `s`: quote and backslash escaped, \b \t \n \f \r,
// other characters below U+0020 as \u00xx, everything else as its own bytes.
std::string quote(std::string_view s);
// The same literal appended to `out`; runs that need no escape are copied
// whole, so a note's megabytes cost little more than a copy.
void append_quoted(std::string& out, std::string_view s);
// The end of the run from `p` that a string literal holds as it is: the first
// quote, backslash or control character, or `end`.
const char* unescaped_run_end(const char* p, const char* end);

}  // namespace knowledge_core::json
