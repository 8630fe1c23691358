// The bridge's wire: one JSON string each way. The page sends
// {"cmd": name, "args": {...}}; the program answers {"ok": result} or
// {"error": record-or-text}. Byte fields travel as base64 text, which the
// page's bridge handles far faster than arrays of numbers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"

namespace mindloft::desktop::shell {

struct Call {
  std::string cmd;
  Arguments args;
};

// The call, with the base64 byte fields of put_image made binary; none when
// the text is no such call.
std::optional<Call> read_call(std::string_view text);

// The reply text for an answer: results with binary values as base64 text.
std::string reply_text(const Answer& answer);
// The reply for a call the program refuses outright (an unknown name, unreadable text).
std::string refusal_text(std::string_view text);
// The reply of the shell's own calls.
std::string ok_text(const Json& value);

// A progress message as the script that hands it to the page.
std::string delivery_script(long long channel, const Json& message);

}  // namespace mindloft::desktop::shell
