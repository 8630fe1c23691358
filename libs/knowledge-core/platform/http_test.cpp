#include "platform/http.h"

#include <gtest/gtest.h>

#include "testing/http_server.h"

namespace knowledge_core::platform::http {
namespace {

using testing::HttpServer;
using Kind = Failure::Kind;
using namespace std::chrono_literals;

TEST(HttpUrl, OnlyHttpsOrLoopbackHttp) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/a", true},     {"HTTPS://example.com/a", true},  {"http://127.0.0.1:8080/x", true},
      {"http://127.9.8.7/x", true},        {"http://[::1]:99/x", true},      {"http://localhost/x", false},
      {"http://example.com/x", false},     {"http://10.0.0.1/x", false},     {"http://[::2]/x", false},
      {"ftp://127.0.0.1/x", false},        {"file:///etc/passwd", false},    {"no url at all", false},
      {"https://", false},          {"http://128.0.0.1/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(allowed_url(c.url), c.allowed);
  }
}

struct Collected {
  std::vector<long> statuses;  // what the check saw
  std::string body;
  bool body_before_status = false;
};

Outcome<long> get(const std::string& url, Collected& c, const Options& options = {}, bool accept = true,
                  std::vector<std::string> headers = {}) {
  return transfer(
      Request{.url = url, .headers = std::move(headers)}, options,
      [&](long status) {
        c.statuses.push_back(status);
        return accept;
      },
      [&](std::string_view piece) {
        if (c.statuses.empty()) c.body_before_status = true;
        c.body += piece;
        return true;
      });
}

TEST(HttpTransfer, StreamsTheBodyAfterTheStatusWasAccepted) {
  HttpServer server;
  std::string big(300'000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  server.serve("/big", {.body = big});
  server.serve("/chunkless", {.body = "until close", .send_length = false});

  for (std::string target : {"/big", "/chunkless"}) {
    SCOPED_TRACE(target);
    Collected c;
    auto status = get(server.url(target), c);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 200);
    EXPECT_EQ(c.statuses, std::vector<long>{200});
    EXPECT_FALSE(c.body_before_status);
    EXPECT_EQ(c.body, target == "/big" ? big : "until close");
  }
}

TEST(HttpTransfer, ARefusedStatusNeverReachesTheSink) {
  HttpServer server;
  server.serve("/missing", {.status = 404, .body = "nothing here"});
  Collected c;
  auto status = get(server.url("/missing"), c, {}, /*accept=*/false);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, Kind::refused_status);
  EXPECT_EQ(status.error().status, 404);
  EXPECT_FALSE(status.error().in_body);
  EXPECT_EQ(c.body, "");
}

TEST(HttpTransfer, RedirectsAreFollowedOnlyWithinTheLimitAndOnlyToAllowedPlaces) {
  HttpServer server;
  server.serve("/file", {.body = "content"});
  server.redirect("/one", "/file");
  server.redirect("/two", "/one", 301);
  server.redirect("/loop", "/loop");
  server.redirect("/outside", "http://example.com/file");
  server.redirect("/tls", "https://127.0.0.1:1/file");

  struct Case {
    std::string target;
    int max_redirects;
    std::optional<std::string> body;  // nullopt: a failure of `kind`
    Kind kind = Kind::connection;
  };
  const Case cases[] = {
      {"/one", 1, "content"},
      {"/two", 2, "content"},
      {"/two", 1, std::nullopt, Kind::connection},  // too many
      {"/loop", 5, std::nullopt, Kind::connection},
      {"/outside", 5, std::nullopt, Kind::bad_url},  // plain http off the machine
      {"/tls", 5, std::nullopt, Kind::connection},   // https anywhere is allowed; nobody answers there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.max_redirects));
    Collected got;
    auto status = get(server.url(c.target), got, Options{.connect_timeout = 5s, .max_redirects = c.max_redirects});
    if (c.body) {
      ASSERT_TRUE(status.has_value()) << static_cast<int>(status.error().kind);
      EXPECT_EQ(got.body, *c.body);
      EXPECT_EQ(got.statuses, std::vector<long>{200}) << "a redirect is not shown to the check";
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().kind, c.kind);
      EXPECT_EQ(got.body, "");
    }
  }

  // Without redirects a redirect is just a status.
  Collected plain;
  auto status = get(server.url("/one"), plain);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 302);
}

TEST(HttpTransfer, HeadersGoWithTheFirstRequestOnly) {
  HttpServer server;
  server.serve("/file", {.body = "content"});
  server.redirect("/start", "/file");
  Collected c;
  ASSERT_TRUE(get(server.url("/start"), c, Options{.max_redirects = 3}, true, {"Authorization: Bearer secret"}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer secret");
  EXPECT_EQ(requests[1].header("Authorization"), "");
}

TEST(HttpTransfer, AHeaderWithALineBreakIsNeverSent) {
  HttpServer server;
  server.serve("/file", {.body = "content"});
  for (const std::string& bad : std::vector<std::string>{"X-Key: a\r\nX-Other: b", "X-Key: a\nb", std::string("X-Key: a\0b", 10)}) {
    Collected c;
    auto status = get(server.url("/file"), c, {}, true, {bad});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind, Kind::bad_request);
  }
  EXPECT_EQ(server.requests().size(), 0u);
}

TEST(HttpTransfer, TooMuchBodyIsCutAtTheLimit) {
  HttpServer server;
  server.serve("/declared", {.body = std::string(100, 'a')});
  server.serve("/undeclared", {.body = std::string(100, 'a'), .send_length = false});
  for (std::string target : {"/declared", "/undeclared"}) {
    SCOPED_TRACE(target);
    Collected c;
    auto status = get(server.url(target), c, Options{.max_body_bytes = 99});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().kind, Kind::too_large);
    EXPECT_TRUE(status.error().in_body);
    EXPECT_LE(c.body.size(), 99u);
  }
  Collected exact;
  EXPECT_TRUE(get(server.url("/declared"), exact, Options{.max_body_bytes = 100}).has_value());
}

TEST(HttpTransfer, TimeOutsEndTheTransferInTheirPhase) {
  HttpServer server;
  server.serve("/stall", {.body = std::string(1000, 'a'), .stall_after = 10});
  server.serve("/late", {.body = "late", .delay = 3s});
  server.serve("/short", {.body = "abc", .declared_length = 10});

  Collected stalled;
  auto status = get(server.url("/stall"), stalled, Options{.stall_timeout = 1s});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, Kind::timed_out);
  EXPECT_TRUE(status.error().in_body);
  EXPECT_EQ(stalled.body.size(), 10u);

  Collected body_late;
  status = get(server.url("/stall"), body_late, Options{.body_timeout = 300ms});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, Kind::timed_out);
  EXPECT_TRUE(status.error().in_body);

  Collected late;
  status = get(server.url("/late"), late, Options{.overall_timeout = 300ms});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, Kind::timed_out);
  EXPECT_FALSE(status.error().in_body);

  Collected cut;
  status = get(server.url("/short"), cut);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, Kind::connection);
  EXPECT_TRUE(status.error().in_body);
}

TEST(HttpTransfer, NobodyListeningIsAConnectionFailureBeforeAnyBody) {
  std::string url;
  {
    HttpServer gone;
    url = gone.url("/x");
  }
  Collected c;
  auto status = get(url, c, Options{.connect_timeout = 5s});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, Kind::connection);
  EXPECT_FALSE(status.error().in_body);
}

TEST(HttpTransfer, TheSinkCanStopIt) {
  HttpServer server;
  server.serve("/big", {.generated = 10'000'000});
  std::size_t pieces = 0;
  auto status = transfer(
      Request{.url = server.url("/big")}, {}, [](long) { return true; },
      [&](std::string_view) { return ++pieces < 2; });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind, Kind::stopped);
  EXPECT_EQ(pieces, 2u);
}

TEST(HttpFetchWhole, PostsTheBodyAndKeepsAnyStatusWithItsBody) {
  HttpServer server;
  server.serve("/api", {.status = 429, .body = R"({"error":{"message":"slow down"}})"});
  auto response = fetch_whole(Request{.url = server.url("/api"),
                                      .method = "POST",
                                      .headers = {"Content-Type: application/json"},
                                      .body = std::string(5000, 'q')},
                              {});
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 429);
  EXPECT_EQ(response->body, R"({"error":{"message":"slow down"}})");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, std::string(5000, 'q'));
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace knowledge_core::platform::http
