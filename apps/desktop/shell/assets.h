// The interface's files, decoded once from the brotli blob linked into the
// program, and served under app://localhost/.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace mindloft::desktop::shell {

class Assets {
 public:
  // Decodes a blob (apps/desktop/web/scripts/pack.mjs): the length of the
  // compressed part (4 bytes little-endian), the brotli-compressed entries,
  // then stored entries; an entry is a path, a NUL, a size (4 bytes
  // little-endian) and the bytes. Stored files are served from the blob
  // itself, which must outlive the result (the linked one always does).
  [[nodiscard]] static knowledge_core::Result<Assets> decode(std::string_view blob);

  // The file at a URL path ("/" is "index.html"); none when there is none.
  std::optional<std::string_view> find(std::string_view url_path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::unique_ptr<std::string> decoded_;  // stable while Assets moves
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The MIME type the page needs for a file name.
std::string_view content_type(std::string_view name);

// The blob linked into this program.
std::string_view linked_blob();

}  // namespace mindloft::desktop::shell
