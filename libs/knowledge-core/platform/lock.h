// Advisory whole-file locks of the flock(2) kind.
//
// flock, not fcntl record locks: a record lock does not exclude two threads of
// one process and is dropped when *any* descriptor of the file is closed,
// which would let an unrelated close in this process release a vault's lock.
// A flock lock belongs to the open file and is released when it is closed.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/fs.h"

namespace knowledge_core::platform {

class FileLock {
 public:
  // Opens (creating, never truncating, mode 0666 before the umask) the lock
  // file; no lock is taken yet.
  [[nodiscard]] static Result<FileLock> open(const std::filesystem::path& p);

  // One non-blocking attempt: true when the lock is now held, false when
  // someone else holds it.
  [[nodiscard]] Result<bool> try_lock();

  // open + one try_lock: the held lock, or nullopt when someone else holds it.
  [[nodiscard]] static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& p);

  bool held() const { return held_; }
  const std::filesystem::path& path() const { return path_; }

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  FileLock(Fd fd, std::filesystem::path p) : fd_(std::move(fd)), path_(std::move(p)) {}
  Fd fd_;
  std::filesystem::path path_;
  bool held_ = false;
};

}  // namespace knowledge_core::platform
