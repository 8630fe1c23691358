#include "agents/text_file.h"

#include <fcntl.h>

#include "platform/fs.h"
#include "text/unicode.h"

namespace knowledge_core::agents {

std::optional<std::string> read_text_file(const std::filesystem::path& p, std::size_t limit) {
  auto fd = platform::open(p, O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  auto meta = platform::metadata(fd->get());
  if (!meta || !meta->is_file()) return std::nullopt;
  auto bytes = platform::read_up_to(*fd, limit + 1);
  if (!bytes || bytes->size() > limit || !text::valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace knowledge_core::agents
