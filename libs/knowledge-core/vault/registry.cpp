#include "vault/registry.h"

#include "platform/fs.h"
#include "text/unicode.h"

namespace knowledge_core::vault::registry {

Result<std::string> identity(const std::filesystem::path& root) {
  auto meta = KC_TRY(platform::metadata(root, /*follow_links=*/true));
  const std::string& raw = root.native();
  std::string folded = text::lowercase(text::nfc(text::utf8_lossy(raw)));
  if (folded == raw) return folded;

  auto other = platform::metadata(folded, true);
  bool same_folder = other && other->device == meta.device && other->inode == meta.inode;
  if (same_folder) {
    // A link spelled like the folded form would pass the inode test too;
    // only a spelling that resolves to itself shows that the file system folds.
    auto resolved = platform::canonical(folded);
    if (resolved && resolved->native() == folded) return folded;
  }
  return raw;
}

}  // namespace knowledge_core::vault::registry
