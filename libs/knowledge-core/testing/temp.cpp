#include "testing/temp.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace knowledge_core::testing {

bool set_immutable(const std::filesystem::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/mindloft-test-XXXXXX";
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so that paths compare equal to what the guard returns.
  path_ = std::filesystem::canonical(templ);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test must not keep their files around.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::write(std::string_view rel, std::string_view bytes) const {
  auto p = path_ / std::string(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
  return p;
}

std::filesystem::path TempDir::write_executable(std::string_view rel, std::string_view bytes) const {
  auto p = write(rel, bytes);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                      std::filesystem::perms::group_exec);
  return p;
}

std::string TempDir::read(std::string_view rel) const {
  std::ifstream in(path_ / std::string(rel), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

Vault make_vault(const std::filesystem::path& base, std::filesystem::path& state_folder) {
  auto root = base / "notes";
  state_folder = base / "state";
  std::filesystem::create_directories(root);
  auto v = Vault::open(root, state_folder);
  if (!v) throw std::runtime_error(v.error().text());
  return *v;
}

}  // namespace

TempVault::TempVault() : vault_(make_vault(dir_.path(), state_folder_)) {}

std::filesystem::path TempVault::write(std::string_view rel, std::string_view bytes) const {
  auto p = root() / std::string(rel);
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("write failed: " + p.string());
  return p;
}

std::string TempVault::read(std::string_view rel) const {
  std::ifstream in(root() / std::string(rel), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Child::Child(std::function<int(Child&)> body) {
  if (::pipe2(pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::close(pipe_[0]);
    int status = 1;
    try {
      status = body(*this);
    } catch (...) {
      status = 99;
    }
    ::_exit(status);
  }
  ::close(pipe_[1]);
  pipe_[1] = -1;
}

Child::~Child() {
  if (pid_ > 0 && !waited_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
  if (pipe_[0] >= 0) ::close(pipe_[0]);
}

void Child::ready() {
  char c = 'r';
  (void)!::write(pipe_[1], &c, 1);
}

void Child::wait_ready() {
  char c;
  ssize_t n;
  do {
    n = ::read(pipe_[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) throw std::runtime_error("child ended before it was ready");
}

int Child::wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  waited_ = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace knowledge_core::testing
