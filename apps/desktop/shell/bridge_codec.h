// The bridge's wire: one JSON string each way. The page sends
// {"cmd": name, "args": {...}}; the program answers {"ok": result} or
// {"error": record-or-text}. Byte fields travel as base64 text, which the
// page's bridge handles far faster than arrays of numbers.
//
// A draft's record, sent on every edit, would carry the note twice. So an
// answer names the long strings the program holds ({"ok":…,"held":[[number,
// path]]}); a call may send such a text back by number, leaving it empty in
// the arguments ("held": [[number, path]]), and a draft's text as its
// difference from its base ("edit": [kept head, kept tail, middle], in UTF-16
// units). A number no longer held is answered {"forgotten":true} and the page
// sends the call whole. The command sees the arguments whole either way.
#pragma once

#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatcher.h"

namespace mindloft::desktop::shell {

struct Call {
  std::string cmd;
  Arguments args;
};

// Long strings of results, kept for a while so that the page can send such a text back by its
// number instead of whole: a draft's record carries the note's text as it was read. The oldest
// go once more than `budget` bytes are held. Any thread may use it.
class HeldTexts {
 public:
  static constexpr std::size_t min_length = 64 * 1024;
  explicit HeldTexts(std::size_t budget = 64 * 1024 * 1024) : budget_(budget) {}
  // Holds every string of `value` at least min_length bytes long; [[number, path], ...] for them,
  // the path as keys and indexes.
  Json hold(const Json& value);
  // The text of that number, while it is held.
  std::shared_ptr<const std::string> find(std::uint64_t number);

 private:
  struct Step {
    const std::string* key;  // null: an index
    std::size_t index;
  };
  void hold_in(const Json& value, std::vector<Step>& path, Json& out);
  std::mutex mu_;
  std::list<std::pair<std::uint64_t, std::shared_ptr<const std::string>>> texts_;  // newest last
  std::size_t bytes_ = 0;
  std::size_t budget_;
  std::uint64_t next_ = 1;
};

// The call, with the base64 byte fields of put_image made binary and a draft's text sent as an
// edit rebuilt; none when the text is no such call. A call naming held texts is unreadable here.
std::optional<Call> read_call(std::string_view text);

enum class Unread { unreadable, forgotten };
// The same with the texts the page sent by number put back; `forgotten` when one of them is no
// longer held (the page then sends the call again whole).
std::expected<Call, Unread> read_call(std::string_view text, HeldTexts& held);

// The reply text for an answer: results with binary values as base64 text.
std::string reply_text(const Answer& answer);
// The same with the result's long strings held and named in a "held" member.
std::string reply_text(const Answer& answer, HeldTexts& held);
// The reply to a call that named a text no longer held.
std::string forgotten_text();
// The reply for a call the program refuses outright (an unknown name, unreadable text).
std::string refusal_text(std::string_view text);
// The reply of the shell's own calls.
std::string ok_text(const Json& value);

// A progress message as the script that hands it to the page.
std::string delivery_script(long long channel, const Json& message);

}  // namespace mindloft::desktop::shell
