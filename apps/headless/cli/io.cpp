#include "cli/io.h"

#include <unistd.h>

#include <cerrno>

#include "text/unicode.h"

namespace mindloft::cli {

namespace kc = knowledge_core;

namespace {

// 0 or the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

kc::Result<void> Io::out(std::string_view text) const {
  int e = text_mode_ ? write_all(out_, kc::text::printable(text)) : write_all(out_, text);
  if (e) return std::unexpected(kc::vault::fs_error(e));
  return {};
}

// JSON error lines escape control characters themselves, so this changes
// nothing for them.
void Io::err(std::string_view text) const { write_all(err_, kc::text::printable(text)); }

kc::Result<std::string> Io::read_in(std::size_t limit) const {
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    ssize_t n = ::read(in_, buf, std::min(sizeof buf, limit - bytes.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(kc::vault::fs_error(errno));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  return bytes;
}

}  // namespace mindloft::cli
