// The interface's files, decoded once from the brotli blob linked into the
// program, and served under app://localhost/.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "error.h"

namespace mindloft::desktop::shell {

class Assets {
 public:
  // Decodes a blob: for each file its path, a NUL, its size (4 bytes
  // little-endian) and its bytes, the whole brotli-compressed.
  [[nodiscard]] static knowledge_core::Result<Assets> decode(std::string_view blob);

  // The file at a URL path ("/" is "index.html"); null when there is none.
  const std::string* find(std::string_view url_path) const;
  std::size_t size() const { return files_.size(); }

 private:
  std::string data_;
  std::map<std::string, std::string, std::less<>> files_;
};

// The MIME type the page needs for a file name.
std::string_view content_type(std::string_view name);

// The blob linked into this program.
std::string_view linked_blob();

}  // namespace mindloft::desktop::shell
