// The host run inside the test process over stand-in models, and the client
// against it and against scripted hosts. Starting the real program is
// tested with the headless program.
#include "model_host/host.h"

#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "embedding/onnx_embedder.h"
#include "embedding/shared_model.h"
#include "model_host/client.h"
#include "model_host/local_models.h"
#include "model_host/protocol.h"
#include "model_host/socket_path.h"
#include "platform/lock.h"
#include "platform/unix_socket.h"
#include "testing/hash_embedder.h"
#include "testing/model_fixtures.h"
#include "testing/scoped_env.h"
#include "testing/temp.h"

namespace knowledge_core::model_host {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Fd;

// Scores each passage by its length; can be held back to keep a connection busy.
class LengthJudge : public Judge {
 public:
  std::string generation() const override { return std::string(embedding::kJudgeGeneration); }
  Result<std::vector<float>> score(std::string_view, const std::vector<std::string>& passages) override {
    {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
    }
    std::vector<float> out;
    for (const auto& p : passages) out.push_back(static_cast<float>(p.size()));
    return out;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Bounded, so a call that never reaches the judge fails the test instead of hanging it.
  [[nodiscard]] bool wait_entered(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
};

ClientTimings quick() {
  ClientTimings t;
  t.start_wait = 300ms;
  t.restart = 100ms;
  t.read = 2s;
  t.short_exchange = 500ms;
  t.after_quit = 20ms;
  t.retry_start_wait = 200ms;
  return t;
}

// For tests that hold a call inside the host while they do other work: a loaded
// machine must not turn the held call into a time-out or a fall-back.
ClientTimings patient() {
  ClientTimings t = quick();
  t.start_wait = 5s;
  t.read = 60s;
  t.short_exchange = 5s;
  return t;
}

// The host answers, and the probe's own connection is over: it closes the
// probe only after no longer counting it, so the probe never takes a place
// that a test's own connections expect to have.
bool answers(const fs::path& socket) {
  auto probe = platform::connect_unix(socket, 200ms);
  if (!probe) return false;
  ::shutdown(probe->get(), SHUT_WR);
  if (!platform::set_timeouts(*probe, 10s, 10s)) return false;
  char byte;
  return ::recv(probe->get(), &byte, 1, 0) == 0;
}

// A host of the test process over a hash embedder and a length judge.
class RunningHost {
 public:
  explicit RunningHost(fs::path state, HostTimings timings = short_timings())
      : state_(std::move(state)),
        embedder_(std::make_shared<testing::HashEmbedder>()),
        judge_(std::make_shared<LengthJudge>()) {
    done_ = std::async(std::launch::async, [this, timings] {
      return serve_with(state_, HostModels{embedder_, judge_}, timings);
    });
    for (int i = 0; i < 5000 && !answers(socket_path(state_)); ++i) std::this_thread::sleep_for(2ms);
  }
  ~RunningHost() {
    stop(state_);
    if (done_.valid()) done_.wait();
  }

  static HostTimings short_timings() {
    HostTimings t;
    t.idle = 10s;
    t.read = 300ms;
    return t;
  }

  ModelHost client() const { return ModelHost(state_, "/nonexistent/mindloft", quick()); }
  Result<void> wait() { return done_.get(); }
  bool ended_within(std::chrono::milliseconds limit) {
    return done_.wait_for(limit) == std::future_status::ready;
  }

  testing::HashEmbedder& embedder() { return *embedder_; }
  LengthJudge& judge() { return *judge_; }

 private:
  fs::path state_;
  std::shared_ptr<testing::HashEmbedder> embedder_;
  std::shared_ptr<LengthJudge> judge_;
  std::future<Result<void>> done_;
};

TEST(ModelHost, AnswersEveryKindOfRequest) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  RunningHost host(state);
  auto client = host.client();

  auto hello = client.call(request::Hello{});
  ASSERT_TRUE(hello) << hello.error();
  EXPECT_EQ(*hello, Reply(reply::Hello{1, std::string(embedding::kEmbedderGeneration),
                                       std::string(embedding::kJudgeGeneration)}));

  HostedEmbedder remote(client);
  std::vector<std::string> texts{"형태소 분석", "vector search", ""};
  auto vectors = remote.embed(texts, true);
  ASSERT_TRUE(vectors) << vectors.error();
  ASSERT_EQ(vectors->size(), 3u);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*vectors)[i], testing::HashEmbedder::vector_of(texts[i]));

  HostedJudge judge(client);
  EXPECT_EQ(judge.score("q", {"ccc", "a", "bb"}), (std::vector<float>{3, 1, 2}));
  EXPECT_EQ(judge.score("q", {}), std::vector<float>{});

  // Passages with nothing in them are answered without touching the model.
  int calls = host.embedder().calls;
  EXPECT_EQ(remote.embed({}, false), std::vector<embedding::Vector>{});

  // Another protocol or identity: the version failure, the model untouched.
  const Request refused[] = {
      request::Hello{2},
      request::Embed{1, std::string(embedding::kEmbedderGeneration).replace(0, 1, "E"), false, {"x"}},
      request::Embed{2, std::string(embedding::kEmbedderGeneration), false, {"x"}},
      request::Judge{1, "bge-reranker-v2-m3@6f5ff6529851/int8/511", "q", {"x"}},
  };
  for (const auto& r : refused) EXPECT_EQ(client.call(r).error(), version_error()) << serialize(r);
  EXPECT_LE(host.embedder().calls, calls + 1);

  // The model's own failure reaches the client unchanged.
  host.embedder().fail_next = vault::error(code::busy, "모델이 바쁩니다.");
  EXPECT_EQ(remote.embed({"x"}, true).error(), vault::error(code::busy, "모델이 바쁩니다."));
}

TEST(ModelHost, OneHostPerStateFolderAndQuitEndsIt) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  RunningHost host(state);
  fs::path socket = socket_path(state);

  struct stat st{};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second host finds the lock held and ends at once, touching nothing.
  EXPECT_TRUE(serve_with(state, HostModels{std::make_shared<testing::HashEmbedder>(), std::make_shared<LengthJudge>()}));
  EXPECT_TRUE(host.client().call(request::Hello{}));

  EXPECT_EQ(host.client().call(request::Quit{}), Reply(reply::Done{}));
  ASSERT_TRUE(host.ended_within(5s));
  EXPECT_TRUE(host.wait());
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_TRUE(fs::exists(lock_path(state)));
  auto lock = platform::FileLock::try_acquire(lock_path(state));
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->has_value());
}

TEST(ModelHost, ReplacesASocketLeftBehind) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  fs::create_directories(state);
  {
    // A listener that went away without removing its file.
    auto stale = platform::UnixListener::bind(socket_path(state));
    ASSERT_TRUE(stale);
  }
  ASSERT_TRUE(fs::exists(socket_path(state)));
  RunningHost host(state);
  EXPECT_TRUE(host.client().call(request::Hello{}));
}

TEST(ModelHost, EndsAfterItsIdleTimeAndDropsSilentClients) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  HostTimings timings;
  timings.idle = 300ms;
  timings.read = 100ms;
  auto started = std::chrono::steady_clock::now();
  RunningHost host(state, timings);

  // A client that sends nothing is dropped after the read limit, no reply.
  auto silent = platform::connect_unix(socket_path(state), 200ms);
  ASSERT_TRUE(silent);
  ASSERT_TRUE(platform::set_timeouts(*silent, 2s, 2s));
  EXPECT_EQ(read_reply(*silent).error(), communication_error());
  auto dropped = std::chrono::steady_clock::now();
  EXPECT_LT(dropped - started, 1s);

  ASSERT_TRUE(host.ended_within(5s));
  EXPECT_TRUE(host.wait());
  EXPECT_GE(std::chrono::steady_clock::now() - dropped, 300ms);
  EXPECT_FALSE(fs::exists(socket_path(state)));
}

TEST(ModelHost, ClosesConnectionsBeyondItsLimitAtOnce) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  HostTimings timings = RunningHost::short_timings();
  timings.max_connections = 2;
  timings.read = 5s;
  RunningHost host(state, timings);
  host.judge().hold();

  auto ask = [&] {
    return std::async(std::launch::async, [&] {
      return HostedJudge(ModelHost(state, "/nonexistent/mindloft", patient())).score("q", {"a"});
    });
  };
  auto first = ask();
  // Declared after the call so the judge is let go before its future is waited for.
  struct LetGo {
    LengthJudge& judge;
    ~LetGo() { judge.let_go(); }
  } let_go{host.judge()};
  ASSERT_TRUE(host.judge().wait_entered(1));
  // The second sends nothing; the host waits for its request.
  auto second = platform::connect_unix(socket_path(state), 200ms);
  ASSERT_TRUE(second);
  std::this_thread::sleep_for(50ms);

  auto third = platform::connect_unix(socket_path(state), 200ms);
  ASSERT_TRUE(third);
  // Generous: a refused connection is closed at once, so only a loaded machine waits here.
  ASSERT_TRUE(platform::set_timeouts(*third, 10s, 10s));
  // The host may close the refused connection before the hello is even written;
  // either way no answer comes.
  if (write_frame(*third, Request{request::Hello{}})) {
    auto reply = read_reply(*third);
    ASSERT_FALSE(reply) << "the connection beyond the limit was answered: " << serialize(*reply);
    EXPECT_EQ(reply.error(), communication_error());
  }

  host.judge().let_go();
  EXPECT_EQ(first.get(), std::vector<float>{1});
}

TEST(ModelHost, ServesTheOnnxModelsAsTheyAnswerInProcess) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  testing::install_tiny_embedder(state);
  testing::install_tiny_judge(state);
  auto embedder_spec = testing::tiny_embedder_spec();
  auto judge_spec = testing::tiny_judge_spec();
  auto slot = std::make_shared<embedding::SharedEmbedder>(
      embedder_spec.record.generation, embedder_spec.dimensions,
      [&] { return load_local_embedder(state, embedder_spec); });
  auto judge_slot = std::make_shared<embedding::SharedJudge>(judge_spec.record.generation,
                                                             [&] { return load_local_judge(state, judge_spec); });
  auto done = std::async(std::launch::async, [&] { return serve_with(state, HostModels{slot, judge_slot}); });
  for (int i = 0; i < 500 && !answers(socket_path(state)); ++i) std::this_thread::sleep_for(2ms);

  ModelHost host(state, "/nonexistent", quick());
  auto local = load_local_embedder(state, embedder_spec);
  auto local_judge = load_local_judge(state, judge_spec);
  ASSERT_TRUE(local && local_judge);
  const std::vector<std::string> texts{"색인 갱신 정책", "release checklist"};
  for (bool query : {true, false})
    EXPECT_EQ(HostedEmbedder(host).embed(texts, query), (*local)->embed(texts, query)) << query;
  EXPECT_EQ(HostedJudge(host).score("색인", texts), (*local_judge)->score("색인", texts));

  stop(state);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

// A scripted host: answers every request with what `reply` says, counting them.
class FakeHost {
 public:
  FakeHost(fs::path state, std::function<std::optional<Reply>(const Request&)> reply)
      : socket_(socket_path(state)), reply_(std::move(reply)) {
    fs::create_directories(state);
    listener_.emplace(*platform::UnixListener::bind(socket_));
    thread_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c || done_) return;
        auto r = read_request(*c);
        if (!r) continue;
        requests_.push_back(*r);
        if (auto answer = reply_(*r)) (void)write_frame(*c, *answer);
      }
    });
  }
  ~FakeHost() {
    done_ = true;
    (void)platform::connect_unix(socket_, 200ms);
    thread_.join();
    fs::remove(socket_);
  }
  std::vector<Request> requests() {
    std::this_thread::sleep_for(20ms);
    return requests_;
  }

 private:
  fs::path socket_;
  std::function<std::optional<Reply>(const Request&)> reply_;
  std::optional<platform::UnixListener> listener_;
  std::atomic<bool> done_{false};
  std::vector<Request> requests_;
  std::thread thread_;
};

Reply matching_hello() {
  return reply::Hello{1, std::string(embedding::kEmbedderGeneration), std::string(embedding::kJudgeGeneration)};
}

TEST(ModelHostClient, ChecksWhatTheHostAnswers) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  FakeHost fake(state, [](const Request& r) -> std::optional<Reply> {
    if (std::holds_alternative<request::Hello>(r)) return matching_hello();
    if (std::holds_alternative<request::Embed>(r)) return reply::Vectors{{{1.0f}, {1.0f}}};
    if (std::holds_alternative<request::Judge>(r)) return reply::Failed{vault::error(code::busy, "바쁩니다.")};
    return reply::Done{};
  });
  auto host = host_for_with(state, fs::path("/nonexistent"), quick());
  ASSERT_TRUE(host);

  // Two vectors for three texts: the communication error, not sent again.
  HostedEmbedder embedder(*host);
  EXPECT_EQ(embedder.embed({"a", "b", "c"}, false).error(), communication_error());
  EXPECT_EQ(embedder.generation(), embedding::kEmbedderGeneration);
  EXPECT_EQ(embedder.dimensions(), 384u);
  // A failure of the host is the caller's error exactly as sent.
  HostedJudge judge(*host);
  auto failed = judge.score("q", {"a"});
  EXPECT_EQ(failed.error(), vault::error(code::busy, "바쁩니다."));
  EXPECT_TRUE(failed.error().retryable);
  EXPECT_EQ(fake.requests().size(), 3u);
}

TEST(ModelHostClient, AHostOfAnotherBuildIsAskedToQuitThenTheModelLoadsHere) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  FakeHost fake(state, [](const Request& r) -> std::optional<Reply> {
    if (std::holds_alternative<request::Hello>(r))
      return reply::Hello{1, std::string(embedding::kEmbedderGeneration), "judge@other"};
    return reply::Done{};
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(host_for_with(state, fs::path("/nonexistent"), quick()));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 4u);  // hello, quit, hello, quit
  EXPECT_TRUE(std::holds_alternative<request::Quit>(seen[1]));
  EXPECT_TRUE(std::holds_alternative<request::Quit>(seen[3]));
}

TEST(ModelHostClient, AHostThatFailsTheHelloIsLeftAlone) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  FakeHost fake(state, [](const Request&) -> std::optional<Reply> { return reply::Failed{version_error()}; });
  EXPECT_FALSE(host_for_with(state, fs::path("/nonexistent"), quick()));
  EXPECT_EQ(fake.requests().size(), 1u);
}

TEST(ModelHostClient, AHostThatNeverAnswersCostsOneShortWait) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  FakeHost fake(state, [](const Request&) -> std::optional<Reply> {
    std::this_thread::sleep_for(400ms);
    return std::nullopt;
  });
  auto timings = quick();
  timings.short_exchange = 100ms;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(host_for_with(state, fs::path("/nonexistent"), timings));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
}

TEST(ModelHostClient, OffKeepsEverythingInProcess) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  fs::path marker = dir / "started";
  fs::path program = dir.write_executable("host.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
  struct Case {
    std::optional<std::string> value;
    bool used;
  };
  for (const auto& c : {Case{"off", false}, Case{"OFF", true}, Case{"0", true}}) {
    testing::ScopedEnv env("MLF_MODEL_HOST", c.value);
    fs::remove(marker);
    EXPECT_FALSE(host_for_with(state, program, quick()));
    EXPECT_EQ(fs::exists(marker), c.used) << *c.value;
  }
  EXPECT_FALSE(host_for_with(state, std::nullopt, quick()));
}

TEST(ModelHostClient, ChoosesTheHostOrTheModelHere) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  embedding::model::ModelRecord record{"tiny", std::string(embedding::kEmbedderGeneration), "MIT",
                                       {{"model.onnx", "", "", 3}, {"tokenizer.json", "", "", 2}}};
  int loads = 0;
  LocalEmbedderLoader load = [&](const fs::path&) -> Result<std::unique_ptr<TextEmbedder>> {
    ++loads;
    return std::make_unique<testing::HashEmbedder>();
  };
  // Not installed: fails before any host is looked for.
  auto missing = embedder_with(state, fs::path("/nonexistent"), record, load, quick());
  EXPECT_EQ(missing.error(), vault::error(code::semantic_unavailable, "의미 검색 모델이 설치되어 있지 않습니다."));

  dir.write("state/models/tiny/model.onnx", "abc");
  dir.write("state/models/tiny/tokenizer.json", "{}");
  {
    testing::ScopedEnv off("MLF_MODEL_HOST", "off");
    auto local = embedder_with(state, fs::path("/nonexistent"), record, load, quick());
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->remote());
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(local->embed({"x"}, true)->front(), testing::HashEmbedder::vector_of("x"));
  }
  RunningHost host(state);
  auto remote = embedder_with(state, fs::path("/nonexistent"), record, load, quick());
  ASSERT_TRUE(remote);
  EXPECT_TRUE(remote->remote());
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(remote->embed({"x"}, true)->front(), testing::HashEmbedder::vector_of("x"));
}

TEST(ModelHostClient, SocketPathMovesToTheTemporaryFolderForLongStatePaths) {
  testing::TempDir tmp;
  testing::ScopedEnv env("TMPDIR", tmp.path().string());
  std::string base = "/s/";
  fs::path at84(base + std::string(84 - base.size(), 'a'));
  fs::path at85(base + std::string(85 - base.size(), 'a'));
  EXPECT_EQ(socket_path(at84), at84 / "model-host.sock");
  EXPECT_EQ(socket_path(at84).native().size(), 100u);
  fs::path moved = socket_path(at85);
  EXPECT_EQ(moved.parent_path(), tmp.path());
  EXPECT_TRUE(moved.filename().native().starts_with("mlf-model-"));
  EXPECT_EQ(moved.filename().native().size(), std::string("mlf-model-.sock").size() + 16);
  EXPECT_EQ(socket_path(at85), moved);
  EXPECT_NE(socket_path(at85.native() + "/"), moved);
}

TEST(ModelHostClient, StopWithoutAHostReturnsAtOnce) {
  testing::TempDir dir;
  auto started = std::chrono::steady_clock::now();
  stop(dir / "state");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_FALSE(fs::exists(dir / "state"));
}

TEST(ModelHostClient, RemovalStopsTheHostAndDeletesOnlyTheModelFolder) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  embedding::model::ModelRecord record{"tiny", std::string(embedding::kEmbedderGeneration), "MIT",
                                       {{"model.onnx", "", "", 3}}};
  fs::path folder = embedding::model::model_folder(state, record);

  // Nothing there: still success, not installed.
  auto none = remove_model(state, record);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->installed);

  dir.write("state/models/tiny/model.onnx", "abc");
  fs::path outside = dir.write("keep/model.onnx", "mine");
  fs::create_directory_symlink(dir / "keep", folder / "linked");
  RunningHost host(state);
  {
    // Another removal or installation holds the model: BUSY, the host untouched.
    auto held = embedding::model::lock_model(folder);
    ASSERT_TRUE(held);
    auto busy = remove_model(state, record);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, code::busy);
    EXPECT_TRUE(host.client().call(request::Hello{}));
  }
  auto removed = remove_model(state, record);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(removed->installed);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_EQ(dir.read("keep/model.onnx"), "mine");
  ASSERT_TRUE(host.ended_within(5s));
  EXPECT_TRUE(host.wait());
}

}  // namespace
}  // namespace knowledge_core::model_host
