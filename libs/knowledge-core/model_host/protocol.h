// What travels between the model host and its clients: one frame per
// message (a big-endian 32-bit length, then one JSON value), one request and
// one reply per connection.
//
// Requests are objects with "op" naming the kind:
//   {"op":"hello","protocol":1}
//   {"op":"embed","protocol":1,"generation":"…","query":true,"texts":["…"]}
//   {"op":"judge","protocol":1,"generation":"…","request":"…","passages":["…"]}
//   {"op":"quit"}
// Replies are one-key objects, except "done":
//   {"hello":{"protocol":1,"embedder":"…","judge":"…"}}  {"vectors":[[…]]}
//   {"scores":[…]}  "done"  {"failed":{"code":"…","message":"…","retryable":false}}
// Every failure of the transport, either way, is one error: communication_error().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "embedding/model.h"
#include "error.h"
#include "platform/fs.h"

namespace knowledge_core::model_host {

inline constexpr std::uint32_t kProtocol = 1;
// The largest body a reader takes; a writer only keeps within 32 bits.
inline constexpr std::uint64_t kMaxFrame = 64ull << 20;

namespace request {
struct Hello {
  std::uint32_t protocol = kProtocol;
  bool operator==(const Hello&) const = default;
};
struct Embed {
  std::uint32_t protocol = kProtocol;
  std::string generation;
  bool query = false;
  std::vector<std::string> texts;
  bool operator==(const Embed&) const = default;
};
struct Judge {
  std::uint32_t protocol = kProtocol;
  std::string generation;
  std::string request;
  std::vector<std::string> passages;
  bool operator==(const Judge&) const = default;
};
struct Quit {
  bool operator==(const Quit&) const = default;
};
}  // namespace request

using Request = std::variant<request::Hello, request::Embed, request::Judge, request::Quit>;

namespace reply {
struct Hello {
  std::uint32_t protocol = kProtocol;
  std::string embedder;
  std::string judge;
  bool operator==(const Hello&) const = default;
};
struct Vectors {
  std::vector<embedding::Vector> vectors;
  bool operator==(const Vectors&) const = default;
};
struct Scores {
  std::vector<float> scores;
  bool operator==(const Scores&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Failed {
  VaultError error;
  bool operator==(const Failed&) const = default;
};
}  // namespace reply

using Reply = std::variant<reply::Hello, reply::Vectors, reply::Scores, reply::Done, reply::Failed>;

// "SEMANTIC_UNAVAILABLE": the one error of a failed exchange.
VaultError communication_error();
// Whatever went wrong on the wire, the caller sees only the communication error.
template <class E>
VaultError io_failed(const E&) {
  return communication_error();
}
// What a host answers a request of another protocol or model identity.
VaultError version_error();

// Compact JSON bodies, keys in the order above; a non-finite float is null.
std::string serialize(const Request& r);
std::string serialize(const Reply& r);
// Any valid JSON of the message (keys in any order, unknown keys skipped,
// or the array form); an error for anything else.
[[nodiscard]] Result<Request> parse_request(std::string_view body);
[[nodiscard]] Result<Reply> parse_reply(std::string_view body);

// One frame each way on a connected socket.
[[nodiscard]] Result<void> write_body(const platform::Fd& socket, std::string_view body);
[[nodiscard]] Result<std::string> read_body(const platform::Fd& socket);

template <class Message>
[[nodiscard]] Result<void> write_frame(const platform::Fd& socket, const Message& m) {
  return write_body(socket, serialize(m));
}

[[nodiscard]] inline Result<Request> read_request(const platform::Fd& socket) {
  return parse_request(KC_TRY(read_body(socket)));
}
[[nodiscard]] inline Result<Reply> read_reply(const platform::Fd& socket) {
  return parse_reply(KC_TRY(read_body(socket)));
}

}  // namespace knowledge_core::model_host
