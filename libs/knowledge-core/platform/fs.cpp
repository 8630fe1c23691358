#include "platform/fs.h"

#include <dirent.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace knowledge_core::platform {

namespace {

std::unexpected<VaultError> fail(int e = errno) { return std::unexpected(vault::fs_error(e)); }

Metadata from_stat(const struct stat& st) {
  Metadata m;
  if (S_ISREG(st.st_mode)) {
    m.kind = Kind::file;
  } else if (S_ISDIR(st.st_mode)) {
    m.kind = Kind::directory;
  } else if (S_ISLNK(st.st_mode)) {
    m.kind = Kind::symlink;
  }
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.mtime_sec = st.st_mtim.tv_sec;
  m.mtime_nsec = st.st_mtim.tv_nsec;
  m.device = st.st_dev;
  m.inode = st.st_ino;
  m.mode = st.st_mode;
  return m;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  // close(2) errors are not actionable here: the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool is_not_found(const VaultError& e) { return e.code == code::not_found; }

Result<Metadata> metadata(const fs::path& p, bool follow_links) {
  struct stat st;
  int rc = follow_links ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return fail();
  return from_stat(st);
}

Result<Metadata> metadata(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail();
  return from_stat(st);
}

Result<fs::path> canonical(const fs::path& p) {
  struct Free {
    void operator()(char* p) const { ::free(p); }
  };
  std::unique_ptr<char, Free> r(::realpath(p.c_str(), nullptr));
  if (!r) return fail();
  return fs::path(r.get());
}

Result<bool> is_canonical(const fs::path& p) {
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, p.c_str(), &how, sizeof how);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  if (errno == ELOOP) return false;
  if (errno != ENOSYS && errno != EPERM && errno != EINVAL) return fail();
  // Kernels before 5.6, or a filter that refuses the call.
  auto resolved = platform::canonical(p);
  if (!resolved) return std::unexpected(resolved.error());
  return *resolved == p;
}

Result<Fd> open(const fs::path& p, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(p.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail();
  return Fd(fd);
}

Result<std::vector<std::string>> list_names(const fs::path& dir) {
  auto entries = list_dir(dir);
  if (!entries) return std::unexpected(entries.error());
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  return names;
}

namespace {

struct CloseDir {
  void operator()(DIR* d) const { ::closedir(d); }
};

Result<std::vector<DirEntry>> read_entries(DIR* d) {
  int dfd = ::dirfd(d);
  std::vector<DirEntry> out;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0) return fail();
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    Kind kind;
    switch (e->d_type) {
      case DT_REG:
        kind = Kind::file;
        break;
      case DT_DIR:
        kind = Kind::directory;
        break;
      case DT_LNK:
        kind = Kind::symlink;
        break;
      case DT_UNKNOWN: {
        struct stat st;
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
        kind = from_stat(st).kind;
        break;
      }
      default:
        kind = Kind::other;
    }
    out.push_back(DirEntry{std::string(n), kind});
  }
  return out;
}

}  // namespace

Result<std::vector<DirEntry>> list_dir(const fs::path& dir) {
  std::unique_ptr<DIR, CloseDir> d(::opendir(dir.c_str()));
  if (!d) return fail();
  return read_entries(d.get());
}

Result<std::vector<DirEntry>> list_dir(const Fd& dir) {
  // fdopendir takes the descriptor over, so it gets a copy of its own.
  int copy = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail();
  std::unique_ptr<DIR, CloseDir> d(::fdopendir(copy));
  if (!d) {
    int e = errno;
    ::close(copy);
    return fail(e);
  }
  ::rewinddir(d.get());
  return read_entries(d.get());
}

Result<Directory> Directory::open(const fs::path& dir) {
  auto fd = platform::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return std::unexpected(fd.error());
  return Directory(std::move(*fd), dir);
}

Result<Fd> Directory::create_exclusive(const std::string& name, mode_t mode) const {
  int fd;
  do {
    fd = ::openat(fd_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail();
  return Fd(fd);
}

Result<Metadata> Directory::metadata(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail();
  return from_stat(st);
}

Result<void> Directory::rename(const std::string& from, const std::string& to, bool replace) const {
  int rc = replace ? ::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str())
                   : ::renameat2(fd_.get(), from.c_str(), fd_.get(), to.c_str(), RENAME_NOREPLACE);
  if (rc != 0) return fail();
  return {};
}

Result<void> Directory::remove(const std::string& name) const {
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) return fail();
  return {};
}

Result<void> Directory::sync() const {
  if (::fsync(fd_.get()) != 0) return fail();
  return {};
}

Result<std::vector<DirEntry>> Directory::entries() const { return list_dir(fd_); }

Result<Fd> open_for_reading(const fs::path& p) { return open(p, O_RDONLY | O_NOFOLLOW | O_NONBLOCK); }

Result<void> set_mode(const Fd& fd, mode_t mode) {
  if (::fchmod(fd.get(), mode) != 0) return fail();
  return {};
}

Result<void> create_directory(const fs::path& p, mode_t mode) {
  if (::mkdir(p.c_str(), mode) != 0) return fail();
  return {};
}

Result<void> create_directories(const fs::path& p, mode_t mode) {
  if (p.empty()) return {};
  struct stat st;
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(EEXIST);
  }
  if (errno != ENOENT) return fail();
  fs::path parent = p.parent_path();
  if (!parent.empty() && parent != p) {
    auto r = create_directories(parent, mode);
    if (!r) return r;
  }
  if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return fail();
  return {};
}

Result<void> sync(const Fd& fd) {
  if (::fsync(fd.get()) != 0) return fail();
  return {};
}

Result<void> sync_directory(const fs::path& dir) {
  auto fd = open(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return sync(*fd);
}

Result<void> rename(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return fail();
  return {};
}

Result<void> rename_noreplace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) return fail();
  return {};
}

Result<void> remove_file(const fs::path& p) {
  if (::unlink(p.c_str()) != 0) return fail();
  return {};
}

Result<void> remove_directory(const fs::path& p) {
  if (::rmdir(p.c_str()) != 0) return fail();
  return {};
}

Result<void> remove_all(const fs::path& p) {
  std::error_code ec;
  // std::filesystem::remove_all does not follow symbolic links, and since
  // GCC 12 walks the tree with openat/unlinkat, so a folder swapped for a
  // link while it runs is not followed either.
  fs::remove_all(p, ec);
  if (ec) return fail(ec.value());
  return {};
}

Result<void> write_all(const Fd& fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::size_t> read_some(const Fd& fd, char* buffer, std::size_t size) {
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail();
  }
}

Result<std::string> read_up_to(const Fd& fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit) {
    std::size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::string home_directory() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace knowledge_core::platform
