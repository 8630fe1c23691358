// The model host's messages and frames: exact bytes of what this system
// writes, what a reader accepts and refuses, and frames over a real socket.
#include "model_host/protocol.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "platform/unix_socket.h"

namespace knowledge_core::model_host {
namespace {

using platform::Fd;

std::pair<Fd, Fd> socket_pair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {Fd(fds[0]), Fd(fds[1])};
}

const std::string kEmbedder(embedding::kEmbedderGeneration);
const std::string kJudge(embedding::kJudgeGeneration);

TEST(Protocol, WritesCompactBodiesInDeclarationOrder) {
  struct Case {
    Request request;
    std::string body;
  };
  const Case cases[] = {
      {request::Hello{}, R"({"op":"hello","protocol":1})"},
      {request::Quit{}, R"({"op":"quit"})"},
      {request::Embed{1, kEmbedder, true, {"질문 \"하나\""}},
       R"({"op":"embed","protocol":1,"generation":")" + kEmbedder + R"(","query":true,"texts":["질문 \"하나\""]})"},
      {request::Judge{1, kJudge, "q", {"a", "b"}},
       R"({"op":"judge","protocol":1,"generation":")" + kJudge + R"(","request":"q","passages":["a","b"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize(c.request), c.body);
    EXPECT_EQ(parse_request(c.body), c.request) << c.body;
  }
  EXPECT_EQ(serialize(Request{request::Hello{}}).size(), 27u);
  EXPECT_EQ(serialize(Request{request::Quit{}}).size(), 13u);

  Reply hello = reply::Hello{1, kEmbedder, kJudge};
  EXPECT_EQ(serialize(hello).size(), 132u);
  EXPECT_EQ(serialize(Reply{reply::Done{}}), "\"done\"");
  EXPECT_EQ(serialize(Reply{reply::Scores{{0.1f, -2.0f, 1e-7f}}}), R"({"scores":[0.1,-2.0,1e-07]})");
  EXPECT_EQ(serialize(Reply{reply::Vectors{{{0.5f}, {}}}}), R"({"vectors":[[0.5],[]]})");

  auto busy = vault::error(code::busy, "잠시 뒤 다시 시도하세요.");
  const Reply replies[] = {hello, reply::Vectors{{{0.25f, -1.0f}, {3.0f}}}, reply::Scores{{0.1f, 7.5f}},
                           reply::Done{}, reply::Failed{busy}, reply::Failed{version_error()}};
  for (const auto& r : replies) EXPECT_EQ(parse_reply(serialize(r)), r) << serialize(r);
}

TEST(Protocol, ReadsAnyValidFormAndRefusesTheRest) {
  struct Case {
    std::string body;
    bool readable;
  };
  const Case requests[] = {
      {R"({"op":"hello","protocol":1,"client":"x"})", true},
      {R"({"protocol":1, "op" : "hello"})", true},
      {R"(["hello",1])", true},
      {R"(["embed",1,"g",false,[]])", true},
      {R"(["quit"])", true},
      {" {\"op\":\"quit\"}\n ", true},
      {R"({"op":"hello"})", false},
      {R"({"op":"hello","protocol":4294967296})", false},
      {R"({"op":"hello","protocol":-1})", false},
      {R"({"op":"hello","protocol":1.5})", false},
      {R"({"op":"hello","protocol":"1"})", false},
      {R"({"op":"hello","protocol":1,"protocol":1})", false},
      {R"({"op":"shout","protocol":1})", false},
      {R"({"protocol":1})", false},
      {R"({"op":"embed","protocol":1,"generation":"g","query":1,"texts":[]})", false},
      {R"({"op":"judge","protocol":1,"generation":"g","request":"q","passages":[1]})", false},
      {R"({"op":"quit"} x)", false},
      {"", false},
  };
  for (const auto& c : requests) EXPECT_EQ(parse_request(c.body).has_value(), c.readable) << c.body;
  EXPECT_EQ(parse_request(R"({"protocol":4294967295,"op":"hello"})"), Request{request::Hello{4294967295u}});

  const Case replies[] = {
      {R"("done")", true},
      {R"({"hello":["1",2,3]})", false},
      {R"({"hello":[1,"e","j"]})", true},
      {R"({"hello":{"judge":"j","embedder":"e","protocol":1,"extra":0}})", true},
      {R"({"hello":{"embedder":"e","protocol":1}})", false},
      {"done", false},
      {R"("hello")", false},
      {R"({"scores":[1.0,null]})", false},
      {R"({"vectors":[[1.0],[null]]})", false},
      {R"({"scores":[1e300]})", false},
      {R"({"scores":[],"vectors":[]})", false},
      {R"({})", false},
      {R"({"failed":{"code":"BUSY","message":"m"}})", false},
      {R"({"nope":1})", false},
  };
  for (const auto& c : replies) EXPECT_EQ(parse_reply(c.body).has_value(), c.readable) << c.body;
  for (const auto& c : replies) {
    auto r = parse_reply(c.body);
    if (!r) {
      EXPECT_EQ(r.error(), communication_error());
    }
  }

  // A non-finite score is written as null, so the reader refuses the reply.
  std::string with_nan = serialize(Reply{reply::Scores{{1.0f, std::numeric_limits<float>::quiet_NaN()}}});
  EXPECT_EQ(with_nan, R"({"scores":[1.0,null]})");
  EXPECT_FALSE(parse_reply(with_nan));
}

TEST(Protocol, FramesCarryOneBodyAndRefuseOversizedLengths) {
  auto [a, b] = socket_pair();
  ASSERT_TRUE(write_frame(a, Request{request::Hello{}}));
  ASSERT_TRUE(write_frame(a, Reply{reply::Done{}}));
  EXPECT_EQ(read_request(b), Request{request::Hello{}});
  EXPECT_EQ(read_reply(b), Reply{reply::Done{}});

  // Length 0: a frame, but no JSON value.
  ASSERT_TRUE(platform::send_all(a, std::string("\0\0\0\0", 4)));
  EXPECT_EQ(read_request(b).error(), communication_error());

  // One byte over 64 MiB: refused from the length alone, without waiting
  // for a body that never comes.
  ASSERT_TRUE(platform::send_all(a, std::string("\x04\x00\x00\x01", 4)));
  EXPECT_EQ(read_body(b).error(), communication_error());

  // The peer closes in the middle of a body.
  ASSERT_TRUE(platform::send_all(a, std::string("\0\0\0\x10{\"op\"", 9)));
  a.reset();
  EXPECT_EQ(read_body(b).error(), communication_error());
}

TEST(Protocol, ReadsABodyOfExactlyTheLimit) {
  auto [a, b] = socket_pair();
  std::string body = "\"" + std::string(kMaxFrame - 2, 'a') + "\"";
  std::thread writer([&, fd = std::move(a)] { EXPECT_TRUE(write_body(fd, body)); });
  auto read = read_body(b);
  writer.join();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), kMaxFrame);
}

TEST(Protocol, WritingToAGonePeerIsAnErrorNotASignal) {
  auto [a, b] = socket_pair();
  b.reset();
  EXPECT_EQ(write_frame(a, Request{request::Quit{}}).error(), communication_error());
}

}  // namespace
}  // namespace knowledge_core::model_host
