// Local stream sockets between processes of one user.
//
// Every descriptor is close-on-exec, every send passes MSG_NOSIGNAL (a peer
// that went away is an error value, never a signal), and both ends can ask
// the kernel who the other end is: a socket in a shared temporary folder can
// be planted by anyone, so its owner is checked rather than trusted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "platform/fs.h"

namespace knowledge_core::platform {

class UnixListener {
 public:
  // Binds and listens at `path`. The socket file is readable and writable by
  // its owner only from the moment it appears (created under a restrictive
  // creation mask), so no other user can connect in between.
  [[nodiscard]] static Result<UnixListener> bind(const std::filesystem::path& path, int backlog = 128);

  // Blocks for the next connection.
  [[nodiscard]] Result<Fd> accept() const;
  int fd() const { return fd_.get(); }

 private:
  explicit UnixListener(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// Connects to the socket at `path`; `timeout` bounds a connect that the
// kernel would block (a listener with a full queue).
[[nodiscard]] Result<Fd> connect_unix(const std::filesystem::path& path, std::chrono::milliseconds timeout);

// The user id of the process at the other end.
[[nodiscard]] Result<uid_t> peer_uid(const Fd& socket);
// True when the other end runs as this process's effective user.
bool peer_is_self(const Fd& socket);

// Per-call limits of blocking reads and writes on the socket; zero means none.
[[nodiscard]] Result<void> set_timeouts(const Fd& socket, std::chrono::milliseconds read,
                                        std::chrono::milliseconds write);

// Sends every byte, or fails (peer gone, time limit).
[[nodiscard]] Result<void> send_all(const Fd& socket, std::string_view bytes);
// Reads exactly `size` bytes, or fails (end of stream first, time limit).
[[nodiscard]] Result<void> receive_exact(const Fd& socket, char* buffer, std::size_t size);

// The longest path a socket address holds, without its terminating zero.
std::size_t max_socket_path();

}  // namespace knowledge_core::platform
