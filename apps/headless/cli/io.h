// The three standard streams of one command-line call. A command's result
// goes to `out` and a failed write is the command's error; progress and
// hints go to `err`, best effort.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace mindloft::cli {

class Io {
 public:
  Io(int in, int out, int err) : in_(in), out_(out), err_(err) {}

  // The whole text or an error through the file-system mapping (a closed
  // pipe is "IO_ERROR"). In text mode (the default) control characters are
  // replaced first (text::printable), for a note can hold escape sequences
  // meant for a terminal; JSON output escapes them itself and goes out as is.
  // Standard error is always made printable.
  [[nodiscard]] knowledge_core::Result<void> out(std::string_view text) const;
  void err(std::string_view text) const;
  void set_text_mode(bool on) { text_mode_ = on; }

  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  // Up to `limit` bytes of standard input, to its end.
  [[nodiscard]] knowledge_core::Result<std::string> read_in(std::size_t limit) const;

 private:
  int in_;
  int out_;
  int err_;
  bool text_mode_ = true;
};

}  // namespace mindloft::cli
