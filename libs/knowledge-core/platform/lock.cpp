#include "platform/lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace knowledge_core::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& p) {
  auto fd = platform::open(p, O_RDWR | O_CREAT, 0666);
  // flock needs no write access: a lock file on a read-only state folder
  // still serves, so reading commands keep working there.
  if (!fd && fd.error().code != code::not_found) {
    if (auto read_only = platform::open(p, O_RDONLY)) fd = std::move(read_only);
  }
  if (!fd) return std::unexpected(fd.error());
  return FileLock(std::move(*fd), p);
}

Result<bool> FileLock::try_lock() {
  if (held_) return true;
  for (;;) {
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(vault::fs_error(errno));
  }
}

Result<std::optional<FileLock>> FileLock::try_acquire(const std::filesystem::path& p) {
  auto lock = open(p);
  if (!lock) return std::unexpected(lock.error());
  auto got = lock->try_lock();
  if (!got) return std::unexpected(got.error());
  if (!*got) return std::optional<FileLock>();
  return std::optional<FileLock>(std::move(*lock));
}

}  // namespace knowledge_core::platform
