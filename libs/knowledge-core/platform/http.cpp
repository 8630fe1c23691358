#include "platform/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <memory>
#include <mutex>

#include "platform/dynamic_library.h"

namespace knowledge_core::platform::http {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = Failure::Kind;

constexpr long kPieceBytes = 65'536;

// libcurl, opened at the first URL check or transfer: most runs of the
// program make none, and linking it would load it and the thirty libraries
// it needs at every start.
struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  void (*free)(void*);
};

// nullptr when libcurl cannot be opened; then no URL passes and no transfer
// starts.
const CurlApi* curl_api() {
  static const CurlApi* api = [] () -> const CurlApi* {
    auto opened = DynamicLibrary::open("libcurl.so.4");
    if (!opened) return nullptr;
    // Never closed: libcurl's handles may outlive any owner we could give it.
    auto* library = new DynamicLibrary(std::move(*opened));
    static CurlApi table;
    bool complete = true;
    auto get = [&]<class F>(F& slot, const char* name) {
      slot = reinterpret_cast<F>(library->symbol(name));
      complete &= slot != nullptr;
    };
    get(table.global_init, "curl_global_init");
    get(table.easy_init, "curl_easy_init");
    get(table.easy_setopt, "curl_easy_setopt");
    get(table.easy_getinfo, "curl_easy_getinfo");
    get(table.easy_perform, "curl_easy_perform");
    get(table.easy_cleanup, "curl_easy_cleanup");
    get(table.slist_append, "curl_slist_append");
    get(table.slist_free_all, "curl_slist_free_all");
    get(table.url, "curl_url");
    get(table.url_cleanup, "curl_url_cleanup");
    get(table.url_set, "curl_url_set");
    get(table.url_get, "curl_url_get");
    get(table.free, "curl_free");
    if (!complete) return nullptr;
    // Not thread-safe in every libcurl we may load; once per process.
    table.global_init(CURL_GLOBAL_DEFAULT);
    return &table;
  }();
  return api;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_api()->easy_cleanup(c); }
};
struct UrlFree {
  void operator()(CURLU* u) const { curl_api()->url_cleanup(u); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_api()->slist_free_all(l); }
};

std::string url_part(CURLU* url, CURLUPart part) {
  char* out = nullptr;
  if (curl_api()->url_get(url, part, &out, 0) != CURLUE_OK || !out) return {};
  std::string s(out);
  curl_api()->free(out);
  return s;
}

bool loopback_host(std::string host) {
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  // A name, even "localhost", may resolve anywhere; only numbers are trusted.
  return false;
}

bool is_loopback_url(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_api()->url());
  if (!url || curl_api()->url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return false;
  return loopback_host(url_part(url.get(), CURLUPART_HOST));
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of a "Name: value" header line when it has that name (ASCII
// case-insensitive), trimmed.
std::optional<std::string> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return std::nullopt;
  std::string_view value = line.substr(name.size() + 1);
  auto first = value.find_first_not_of(" \t");
  auto last = value.find_last_not_of(" \t\r\n");
  if (first == std::string_view::npos || last < first) return std::string();
  return std::string(value.substr(first, last - first + 1));
}

// `reference` (a Location header) read against the URL it came from.
std::optional<std::string> resolve(const std::string& base, const std::string& reference) {
  std::unique_ptr<CURLU, UrlFree> url(curl_api()->url());
  if (!url || curl_api()->url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_api()->url_set(url.get(), CURLUPART_URL, reference.c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  std::string out = url_part(url.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

bool safe_header(std::string_view line) { return line.find_first_of(std::string_view("\r\n\0", 3)) == line.npos; }

// One request-response exchange of a transfer (a redirect starts another).
struct Exchange {
  CURL* curl;
  const Options& options;
  const StatusCheck& check;
  const BodySink& sink;
  bool follow_redirects;

  std::string location;  // of the response being read
  long status = 0;
  bool accepted = false;  // final headers seen and accepted: the body follows
  bool redirect = false;  // a redirect to follow; its body is not wanted
  bool refused = false;
  bool too_large = false;
  bool stopped = false;
  bool timed_out = false;
  std::uint64_t received = 0;
  Clock::time_point body_start{};
  Clock::time_point last_byte = Clock::now();
};

// Returning anything but `len` from a callback makes curl end the transfer.
size_t on_header(char* data, size_t size, size_t count, void* self) {
  auto& x = *static_cast<Exchange*>(self);
  size_t len = size * count;
  x.last_byte = Clock::now();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) x.location.clear();
  if (auto value = header_value(line, "location")) x.location = *value;
  if (line != "\r\n" && line != "\n") return len;

  long status = 0;
  curl_api()->easy_getinfo(x.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return len;  // an interim response; the final one follows
  x.status = status;
  if (x.follow_redirects && is_redirect(status) && !x.location.empty()) {
    x.redirect = true;
    return len;
  }
  if (!x.check(status)) {
    x.refused = true;
    return 0;
  }
  x.accepted = true;
  x.body_start = Clock::now();
  curl_off_t length = -1;
  curl_api()->easy_getinfo(x.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<std::uint64_t>(length) > x.options.max_body_bytes) {
    x.too_large = true;
    return 0;
  }
  if (x.options.on_content_length) {
    x.options.on_content_length(length >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(length))
                                            : std::nullopt);
  }
  return len;
}

size_t on_body(char* data, size_t size, size_t count, void* self) {
  auto& x = *static_cast<Exchange*>(self);
  size_t len = size * count;
  x.last_byte = Clock::now();
  // A redirect's own body is never read; the next exchange starts at once.
  if (x.redirect || !x.accepted) return 0;
  std::uint64_t room = x.options.max_body_bytes - x.received;
  if (len > room) {
    if (room > 0 && !x.sink(std::string_view(data, static_cast<size_t>(room)))) x.stopped = true;
    x.too_large = !x.stopped;
    return 0;
  }
  x.received += len;
  if (!x.sink(std::string_view(data, len))) {
    x.stopped = true;
    return 0;
  }
  return len;
}

// curl calls this at least once a second, also while nothing arrives.
// Its own low-speed check averages over several seconds, so a stall after a
// burst of bytes would be noticed late; the time since the last byte is not.
int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(self);
  auto now = Clock::now();
  bool body_late = x.accepted && x.options.body_timeout.count() > 0 && now - x.body_start > x.options.body_timeout;
  bool stalled = x.options.stall_timeout.count() > 0 && now - x.last_byte > x.options.stall_timeout;
  if (body_late || stalled) {
    x.timed_out = true;
    return 1;
  }
  return 0;
}

std::unexpected<Failure> fail(Kind kind, const Exchange* x = nullptr) {
  return std::unexpected(Failure{kind, x && x->accepted, x ? x->status : 0});
}

Outcome<long> outcome(CURLcode rc, const Exchange& x) {
  if (x.refused) return fail(Kind::refused_status, &x);
  if (x.too_large) return fail(Kind::too_large, &x);
  if (x.stopped) return fail(Kind::stopped, &x);
  if (x.timed_out || rc == CURLE_OPERATION_TIMEDOUT) return fail(Kind::timed_out, &x);
  if (rc != CURLE_OK || !x.accepted) return fail(Kind::connection, &x);
  return x.status;
}

}  // namespace

bool allowed_url(std::string_view text) {
  if (!curl_api()) return false;
  std::unique_ptr<CURLU, UrlFree> url(curl_api()->url());
  if (!url || curl_api()->url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), 0) != CURLUE_OK) return false;
  std::string scheme = url_part(url.get(), CURLUPART_SCHEME);
  std::string host = url_part(url.get(), CURLUPART_HOST);
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && loopback_host(host);
}

Outcome<long> transfer(const Request& request, const Options& options, const StatusCheck& check,
                       const BodySink& sink) {
  if (!std::all_of(request.headers.begin(), request.headers.end(), safe_header)) return fail(Kind::bad_request);
  const CurlApi* api = curl_api();
  if (!api) return fail(Kind::connection);
  std::unique_ptr<CURL, EasyFree> curl(api->easy_init());
  if (!curl) return fail(Kind::connection);

  std::unique_ptr<curl_slist, ListFree> headers;
  for (const auto& h : request.headers) {
    curl_slist* grown = api->slist_append(headers.get(), h.c_str());
    if (!grown) return fail(Kind::connection);
    (void)headers.release();
    headers.reset(grown);
  }
  bool post = request.method == "POST";
  if (post) {
    // No "Expect: 100-continue" round trip before the body.
    curl_slist* grown = api->slist_append(headers.get(), "Expect:");
    if (!grown) return fail(Kind::connection);
    (void)headers.release();
    headers.reset(grown);
  }

  CURL* c = curl.get();
  api->easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  api->easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  api->easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  api->easy_setopt(c, CURLOPT_BUFFERSIZE, kPieceBytes);
  api->easy_setopt(c, CURLOPT_USERAGENT, "mindloft");
  api->easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  api->easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  api->easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  api->easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  api->easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const auto deadline = Clock::now() + options.overall_timeout;
  std::string url = request.url;
  for (int redirects = 0;; ++redirects) {
    if (!allowed_url(url)) return fail(Kind::bad_url);
    Exchange x{c, options, check, sink, !post && options.max_redirects > 0};
    api->easy_setopt(c, CURLOPT_HEADERDATA, &x);
    api->easy_setopt(c, CURLOPT_WRITEDATA, &x);
    api->easy_setopt(c, CURLOPT_XFERINFODATA, &x);
    api->easy_setopt(c, CURLOPT_URL, url.c_str());
    // A proxy from the environment is for the outside world, never for loopback.
    api->easy_setopt(c, CURLOPT_PROXY, is_loopback_url(url) ? "" : static_cast<const char*>(nullptr));
    if (redirects == 0) {
      api->easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
      if (post) {
        api->easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        api->easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
      }
    } else {
      api->easy_setopt(c, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    }
    if (options.overall_timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(Kind::timed_out);
      api->easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }

    CURLcode rc = api->easy_perform(c);
    if (!x.redirect) return outcome(rc, x);
    if (redirects >= options.max_redirects) return fail(Kind::connection, &x);
    auto next = resolve(url, x.location);
    if (!next) return fail(Kind::bad_url, &x);
    url = std::move(*next);
  }
}

Outcome<Response> fetch_whole(const Request& request, const Options& options) {
  Response response;
  auto status = transfer(
      request, options, [](long) { return true; },
      [&](std::string_view piece) {
        response.body.append(piece);
        return true;
      });
  if (!status) return std::unexpected(status.error());
  response.status = *status;
  return response;
}

}  // namespace knowledge_core::platform::http
