// JSON text at the edge of the command layer.
//
// Image bytes travel as JSON arrays of numbers 0..255 but stay bytes inside
// (nlohmann binary values): the reader turns an array that holds only such
// numbers into a binary value, and the writer prints a binary value as the
// number array again. A shell with a faster road for bytes (base64 in its
// bridge) hands binary values in and takes them out unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mindloft::desktop {

// A command's answer and a progress message: keys in the order written.
using Json = nlohmann::ordered_json;
// A call's argument object: read by key.
using Arguments = nlohmann::json;

namespace wire {

// Parses a call's arguments. nullopt when the text is not JSON or an object
// names a key twice. Arrays of numbers 0..255 (at least one) become binary.
std::optional<Arguments> read_arguments(std::string_view text);

// Whether the text is UTF-8 as the reader takes it (strict: no overlong
// forms, no surrogates).
bool valid_utf8(std::string_view text);

// Compact JSON; binary values as arrays of numbers, doubles as the core's
// writer prints them (whole numbers with ".0").
std::string write(const Json& value);

}  // namespace wire
}  // namespace mindloft::desktop
