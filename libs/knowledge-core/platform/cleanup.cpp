#include "platform/cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"

namespace knowledge_core::platform {

std::string OsError::text() const {
  return std::string(std::strerror(number)) + " (os error " + std::to_string(number) + ")";
}

std::expected<void, OsError> remove_files_and_empty_folder(const std::filesystem::path& dir,
                                                           std::span<const std::string_view> names) {
  // Without O_DIRECTORY, so that a link in the folder's place is ELOOP.
  int fd = ::open(dir.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(OsError{errno});
  }
  Fd folder(fd);
  struct stat self;
  if (::fstat(folder.get(), &self) != 0) return std::unexpected(OsError{errno});
  if (!S_ISDIR(self.st_mode)) return std::unexpected(OsError{ENOTDIR});
  for (std::string_view name : names) {
    std::string n(name);
    struct stat st;
    if (::fstatat(folder.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(OsError{errno});
    }
    if (S_ISDIR(st.st_mode)) continue;
    if (::unlinkat(folder.get(), n.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(OsError{errno});
  }
  // rmdir refuses a folder that still holds anything, and a link swapped in
  // for the folder meanwhile (ENOTDIR): both are left as they are.
  if (::rmdir(dir.c_str()) != 0 && errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != ENOENT)
    return std::unexpected(OsError{errno});
  return {};
}

}  // namespace knowledge_core::platform
