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
#include <atomic>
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

namespace {

constexpr std::string_view kLinked = "연결된 경로는 지원하지 않습니다.";
constexpr int kBeneathRetries = 64;

// The kernel has openat2 until it answers that it has not.
std::atomic<bool> openat2_missing{false};

long openat2_call(int base, const char* path, int flags, mode_t mode, std::uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, base, path, &how, sizeof how);
}

bool plain_components(std::string_view relative) {
  if (relative.empty()) return true;
  if (relative.front() == '/') return false;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Older kernels: each folder on the way opened with O_NOFOLLOW from the one
// before, so a link anywhere is refused (ELOOP) rather than followed.
Result<Fd> open_stepwise(int base, std::string_view relative, int flags, mode_t mode) {
  Fd current;
  int at = base;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    bool last = slash == std::string_view::npos;
    std::string part(relative.substr(start, last ? std::string_view::npos : slash - start));
    int f = last ? (flags | O_NOFOLLOW) : (O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    int fd;
    do {
      fd = ::openat(at, part.c_str(), f | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail();
    current = Fd(fd);
    at = current.get();
    if (last) return current;
    start = slash + 1;
  }
}

}  // namespace

Result<Fd> open_beneath(int base, std::string_view relative, int flags, mode_t mode) {
  if (!plain_components(relative)) return std::unexpected(vault::error(code::invalid_path, kLinked));
  std::string rel = relative.empty() ? std::string(".") : std::string(relative);
  auto linked = [](int e) -> Result<Fd> {
    if (e == ELOOP || e == EXDEV) return std::unexpected(vault::error(code::invalid_path, kLinked));
    return fail(e);
  };
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    for (int attempt = 0; attempt < kBeneathRetries; ++attempt) {
      long fd = openat2_call(base, rel.c_str(), flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
      if (fd >= 0) return Fd(static_cast<int>(fd));
      // EAGAIN: a rename elsewhere raced the lookup; the kernel asks to retry.
      if (errno == EAGAIN || errno == EINTR) continue;
      if (errno == ENOSYS || errno == EPERM) {
        openat2_missing.store(true);
        break;
      }
      return linked(errno);
    }
  }
  if (relative.empty()) {
    int fd = ::fcntl(base, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail();
    return Fd(fd);
  }
  auto stepped = open_stepwise(base, relative, flags, mode);
  if (!stepped && stepped.error() == vault::fs_error(ELOOP)) return linked(ELOOP);
  return stepped;
}

Result<Directory> Directory::open_unlinked(const fs::path& dir) {
  long fd = openat2_call(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY, 0, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (fd >= 0) return Directory(Fd(static_cast<int>(fd)), dir);
  if (errno == ELOOP) return std::unexpected(vault::error(code::invalid_path, kLinked));
  if (errno != ENOSYS && errno != EPERM && errno != EINVAL && errno != EAGAIN) return fail();
  auto canonical_now = is_canonical(dir);
  if (!canonical_now) return std::unexpected(canonical_now.error());
  if (!*canonical_now) return std::unexpected(vault::error(code::invalid_path, kLinked));
  return open(dir);
}

Result<Directory> Directory::open_beneath(const Directory& base, std::string_view relative) {
  auto fd = platform::open_beneath(base.fd(), relative, O_RDONLY | O_DIRECTORY);
  if (!fd) return std::unexpected(fd.error());
  return Directory(std::move(*fd), relative.empty() ? base.path() : base.path() / std::string(relative));
}

Result<Fd> Directory::open_file(std::string_view relative, int flags) const {
  return platform::open_beneath(fd_.get(), relative, flags);
}

Result<void> Directory::create_folder(const std::string& name, mode_t mode) const {
  if (::mkdirat(fd_.get(), name.c_str(), mode) != 0) return fail();
  return {};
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
