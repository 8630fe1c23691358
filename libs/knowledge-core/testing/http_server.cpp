#include "testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "platform/sha256.h"
#include "text/unicode.h"

namespace knowledge_core::testing {

namespace {

constexpr std::size_t kBlockBytes = 65'536;
constexpr std::size_t kMaxHead = 65'536;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 307: return "Temporary Redirect";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Reads the request line, headers and a Content-Length body; false when the
// client went away or sent something else.
bool read_request(int fd, HttpServer::Request& out) {
  std::string data;
  char buf[16384];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  std::string_view head(data.data(), head_end);
  auto line_end = head.find("\r\n");
  std::string_view request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(request_line.substr(0, sp1));
  out.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  for (std::size_t at = line_end == std::string_view::npos ? head.size() : line_end + 2; at < head.size();) {
    auto end = head.find("\r\n", at);
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    out.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  if (text::ascii_iequals(out.header("Expect"), "100-continue") && !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
    return false;
  std::size_t length = 0;
  if (auto declared = out.header("Content-Length"); !declared.empty()) length = std::strtoull(declared.c_str(), nullptr, 10);
  out.body = data.substr(head_end + 4);
  while (out.body.size() < length) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string HttpServer::Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::ascii_iequals(k, name)) return v;
  return {};
}

HttpServer::HttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("test http server");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  stopping_.notify_all();
  // Wakes the blocked accept(2).
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listener_);
}

std::string HttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void HttpServer::serve(const std::string& target, Reply reply) {
  handle(target, [reply = std::move(reply)](const Request&) { return reply; });
}

void HttpServer::handle(const std::string& target, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[target] = std::move(handler);
}

void HttpServer::redirect(const std::string& from, const std::string& location, int status) {
  serve(from, Reply{.status = status, .headers = {{"Location", location}}});
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpServer::requests_for(std::string_view target) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(requests_.begin(), requests_.end(), [&](const Request& r) { return r.target == target; }));
}

std::string_view HttpServer::generated_block() {
  static const std::string block = [] {
    std::string b(kBlockBytes, '\0');
    std::mt19937_64 rng(20240617);
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return block;
}

std::string HttpServer::generated_sha256(std::uint64_t bytes) {
  platform::Sha256 sha;
  std::string_view block = generated_block();
  for (std::uint64_t done = 0; done < bytes;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), bytes - done));
    sha.update(block.substr(0, n));
    done += n;
  }
  return sha.hex();
}

void HttpServer::accept_loop() {
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stop_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    open_.insert(fd);
    connections_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

bool HttpServer::wait_or_stop(std::chrono::milliseconds how_long) {
  std::unique_lock lock(mutex_);
  if (how_long == std::chrono::milliseconds::max()) {
    stopping_.wait(lock, [&] { return stop_; });
    return true;
  }
  return stopping_.wait_for(lock, how_long, [&] { return stop_; });
}

HttpServer::Reply HttpServer::reply_for(const Request& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    std::string_view path = std::string_view(request.target).substr(0, request.target.find('?'));
    if (auto it = routes_.find(path); it != routes_.end()) handler = it->second;
  }
  if (!handler) return Reply{.status = 404, .body = "not found"};
  return handler(request);
}

void HttpServer::serve_connection(int fd) {
  Request request;
  if (read_request(fd, request)) {
    Reply reply = reply_for(request);
    std::uint64_t size = reply.generated > 0 ? reply.generated : reply.body.size();
    bool go_on = reply.delay.count() == 0 || !wait_or_stop(reply.delay);
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
    for (const auto& [k, v] : reply.headers) head += k + ": " + v + "\r\n";
    if (reply.send_length) head += "Content-Length: " + std::to_string(reply.declared_length.value_or(size)) + "\r\n";
    head += "Connection: close\r\n\r\n";
    go_on = go_on && send_all(fd, head);

    std::uint64_t to_send = std::min(size, reply.stall_after.value_or(size));
    std::string_view block = generated_block();
    for (std::uint64_t sent = 0; go_on && sent < to_send;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, to_send - sent));
      std::string_view piece = reply.generated > 0 ? block.substr(0, n) : std::string_view(reply.body).substr(sent, n);
      go_on = send_all(fd, piece);
      sent += n;
    }
    if (go_on && reply.stall_after) wait_or_stop(std::chrono::milliseconds::max());
    ::shutdown(fd, SHUT_WR);
  }
  std::lock_guard lock(mutex_);
  open_.erase(fd);
  ::close(fd);
}

}  // namespace knowledge_core::testing
