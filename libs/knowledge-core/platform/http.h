// HTTP transfers over libcurl: one easy handle per transfer, the body
// streamed to a sink piece by piece, never held whole unless the caller asks.
//
// Policy that protects every caller, whatever it asks for:
//  - only https, or plain http to a numeric loopback address (127.0.0.0/8,
//    [::1]), for the first URL and for every redirect target;
//  - redirects are followed by this code, not by curl, and only for GET; the
//    caller's headers go with the first request only, so a credential never
//    follows a redirect to another host;
//  - the final status reaches the caller's check before the first body byte
//    reaches the sink;
//  - a header line with a line break or NUL is refused, never sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge_core::platform::http {

struct Request {
  std::string url;
  std::string method = "GET";        // "GET" or "POST"
  std::vector<std::string> headers;  // "Name: value" lines
  std::string body;                  // sent with POST
};

struct Options {
  std::chrono::milliseconds connect_timeout{30'000};
  // The whole call, redirects included; zero means none.
  std::chrono::milliseconds overall_timeout{0};
  // From the final response's headers to the end of its body; zero means none.
  std::chrono::milliseconds body_timeout{0};
  // No byte received for this long ends the transfer (checked about once a
  // second); zero means none.
  std::chrono::milliseconds stall_timeout{0};
  // Redirects followed (GET only); zero: a redirect is a final status.
  int max_redirects = 0;
  // More body than this ends the transfer; the sink never sees the excess.
  std::uint64_t max_body_bytes = std::numeric_limits<std::uint64_t>::max();
  // Told the accepted final response's Content-Length (none when it has
  // none) before the first body byte.
  std::function<void(std::optional<std::uint64_t>)> on_content_length;
};

struct Failure {
  enum class Kind {
    bad_url,         // not an allowed URL (also a redirect target); nothing was sent
    bad_request,     // a header line with a line break or NUL; nothing was sent
    connection,      // name resolution, connection, TLS, a broken or short transfer, too many redirects
    timed_out,       // one of the time-outs of Options passed
    refused_status,  // the status check said no
    too_large,       // the body went past max_body_bytes
    stopped,         // the sink asked to stop
  };
  Kind kind;
  // The final response's headers had arrived (and were accepted): the
  // failure happened while its body was being read.
  bool in_body = false;
  long status = 0;  // the final status, when known
};

template <class T>
using Outcome = std::expected<T, Failure>;

// Called once with the final status, before any body byte: false refuses
// the body and the transfer ends with refused_status.
using StatusCheck = std::function<bool(long status)>;
// Called with each piece of the body, in order: false stops the transfer.
using BodySink = std::function<bool(std::string_view piece)>;

// https, or http to a numeric loopback address.
bool allowed_url(std::string_view url);

// One transfer; the final status on success.
Outcome<long> transfer(const Request& request, const Options& options, const StatusCheck& check,
                       const BodySink& sink);

struct Response {
  long status = 0;
  std::string body;
};

// One transfer whose body, of any status, is kept in memory (at most
// options.max_body_bytes).
Outcome<Response> fetch_whole(const Request& request, const Options& options);

}  // namespace knowledge_core::platform::http
