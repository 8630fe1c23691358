// The file system, the only place that speaks POSIX. No policy lives here:
// each call does one thing and maps errno with the file-system mapping.
// Every descriptor is opened with O_CLOEXEC so that no child process ever
// inherits one (a lock file inherited by a child would outlive our close).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace knowledge_core::platform {

namespace fs = std::filesystem;

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

enum class Kind { file, directory, symlink, other };

struct Metadata {
  Kind kind = Kind::other;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;

  bool is_file() const { return kind == Kind::file; }
  bool is_directory() const { return kind == Kind::directory; }
  bool is_symlink() const { return kind == Kind::symlink; }
};

bool is_not_found(const VaultError& e);

Result<Metadata> metadata(const fs::path& p, bool follow_links);
Result<Metadata> metadata(int fd);

// realpath(3): absolute, no links, no "." or "..".
Result<fs::path> canonical(const fs::path& p);

// Whether an absolute, normalised path is its own canonical form: it exists
// and no component of it is a symbolic link. One openat2 call where the
// kernel has it (realpath walks every component with readlink).
Result<bool> is_canonical(const fs::path& p);

// Opens with O_CLOEXEC added to flags.
Result<Fd> open(const fs::path& p, int flags, mode_t mode = 0);

// Names in a folder, without "." and "..", in the order the system gives.
Result<std::vector<std::string>> list_names(const fs::path& dir);

struct DirEntry {
  std::string name;
  Kind kind;  // without following links
};
// Names with their kinds, in the order the system gives; the kind comes from
// the listing itself where the file system reports it, else from lstat.
Result<std::vector<DirEntry>> list_dir(const fs::path& dir);
// The same for an open folder (opened for reading, not O_PATH).
Result<std::vector<DirEntry>> list_dir(const Fd& dir);

// An open folder, for work on names inside it that must not wander through a
// link swapped in after a path was checked.
class Directory {
 public:
  // Refuses a folder whose own last component is a symbolic link.
  static Result<Directory> open(const fs::path& dir);
  // An absolute folder none of whose components is a symbolic link.
  static Result<Directory> open_unlinked(const fs::path& dir);
  // A folder below `base` by a relative path of plain components ("" is
  // `base` itself), opened by open_beneath.
  static Result<Directory> open_beneath(const Directory& base, std::string_view relative);

  // Opens `relative` below this folder (open_beneath).
  Result<Fd> open_file(std::string_view relative, int flags) const;
  // mkdirat: never through a link; "CONFLICT" when the name exists.
  Result<void> create_folder(const std::string& name, mode_t mode) const;
  // Creates `name` exclusively (O_EXCL, never following links).
  Result<Fd> create_exclusive(const std::string& name, mode_t mode) const;
  Result<Metadata> metadata(const std::string& name) const;  // not following links
  Result<void> rename(const std::string& from, const std::string& to, bool replace) const;
  Result<void> remove(const std::string& name) const;
  Result<void> sync() const;
  // The folder's entries, as list_dir gives them.
  Result<std::vector<DirEntry>> entries() const;
  const fs::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

 private:
  Directory(Fd fd, fs::path p) : fd_(std::move(fd)), path_(std::move(p)) {}
  Fd fd_;
  fs::path path_;
};

// Opens a note for reading without following a link in its last component,
// and without blocking on a FIFO put in its place.
Result<Fd> open_for_reading(const fs::path& p);

// Opens `relative` ("/"-separated plain components, no "." or "..") below
// the folder `base` so that no component is a symbolic link and nothing
// outside `base` is reached, even when a folder on the way is swapped for a
// link meanwhile: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or
// component by component with O_NOFOLLOW where the kernel lacks it. A link
// on the way is "INVALID_PATH" "연결된 경로는 지원하지 않습니다.".
Result<Fd> open_beneath(int base, std::string_view relative, int flags, mode_t mode = 0);

Result<void> set_mode(const Fd& fd, mode_t mode);

// mkdir -p; existing folders are fine.
Result<void> create_directories(const fs::path& p, mode_t mode = 0777);
Result<void> create_directory(const fs::path& p, mode_t mode = 0777);

Result<void> sync(const Fd& fd);
// Makes a rename, create or unlink inside the folder durable.
Result<void> sync_directory(const fs::path& dir);

// rename(2), replacing the target.
Result<void> rename(const fs::path& from, const fs::path& to);
// renameat2(RENAME_NOREPLACE): fails with EEXIST ("CONFLICT") when the target exists.
Result<void> rename_noreplace(const fs::path& from, const fs::path& to);

Result<void> remove_file(const fs::path& p);
Result<void> remove_directory(const fs::path& p);
// rm -r without following links; a missing path is fine.
Result<void> remove_all(const fs::path& p);

Result<void> write_all(const Fd& fd, std::string_view bytes);
// One read(2) of at most `size` bytes into `buffer`: the count, 0 at the end.
Result<std::size_t> read_some(const Fd& fd, char* buffer, std::size_t size);
// Reads to the end, but never more than `limit` bytes.
Result<std::string> read_up_to(const Fd& fd, std::size_t limit);

// The process's user's home folder ($HOME, else the password database).
std::string home_directory();

}  // namespace knowledge_core::platform
