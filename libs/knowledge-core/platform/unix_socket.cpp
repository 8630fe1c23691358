#include "platform/unix_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace knowledge_core::platform {

namespace {

std::unexpected<VaultError> fail(int e = errno) { return std::unexpected(vault::fs_error(e)); }

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return fail(ENAMETOOLONG);
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

timeval to_timeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return tv;
}

// The creation mask is the process's, so two binds in one process must not
// interleave their save and restore.
std::mutex umask_mutex;

}  // namespace

std::size_t max_socket_path() { return sizeof(sockaddr_un::sun_path) - 1; }

Result<UnixListener> UnixListener::bind(const std::filesystem::path& path, int backlog) {
  auto addr = KC_TRY(address_of(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail();
  int rc;
  {
    std::lock_guard guard(umask_mutex);
    mode_t before = ::umask(0177);
    rc = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int e = errno;
    ::umask(before);
    errno = e;
  }
  if (rc != 0) return fail();
  if (::listen(fd.get(), backlog) != 0) return fail();
  return UnixListener(std::move(fd));
}

Result<Fd> UnixListener::accept() const {
  for (;;) {
    int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) return Fd(c);
    if (errno != EINTR) return fail();
  }
}

Result<Fd> connect_unix(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto addr = KC_TRY(address_of(path));
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail();
  // A blocking connect on a local socket waits under the send time limit.
  KC_TRY(set_timeouts(fd, std::chrono::milliseconds{0}, timeout));
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    if (errno != EINTR) return fail();
  }
}

Result<uid_t> peer_uid(const Fd& socket) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail();
  return cred.uid;
}

bool peer_is_self(const Fd& socket) {
  auto uid = peer_uid(socket);
  return uid && *uid == ::geteuid();
}

Result<void> set_timeouts(const Fd& socket, std::chrono::milliseconds read, std::chrono::milliseconds write) {
  timeval r = to_timeval(read);
  timeval w = to_timeval(write);
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &r, sizeof(r)) != 0) return fail();
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &w, sizeof(w)) != 0) return fail();
  return {};
}

Result<void> send_all(const Fd& socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> receive_exact(const Fd& socket, char* buffer, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(socket.get(), buffer, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    if (n == 0) return fail(ECONNRESET);
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace knowledge_core::platform
