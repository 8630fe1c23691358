#include "embedding/shared_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace knowledge_core::embedding {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kGeneration = "test-embedder@1";

// What the stand-in models saw, shared with the test.
struct Log {
  std::mutex mutex;
  std::vector<std::string> calls;  // "q<n>" or "p<n>" per embed call
  std::atomic<int> loads{0};
  std::atomic<int> alive{0};
  std::atomic<int> in_use{0};
  std::atomic<bool> overlapped{false};
  // When set, the first passage call waits for it.
  std::shared_future<void> hold_first_passages;
  std::promise<void> first_passages_started;
  bool held = false;

  void record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

class FakeEmbedder : public TextEmbedder {
 public:
  FakeEmbedder(Log& log, std::string generation, std::size_t dims) : log_(log), generation_(std::move(generation)), dims_(dims) {
    ++log_.alive;
  }
  ~FakeEmbedder() override { --log_.alive; }
  std::string generation() const override { return generation_; }
  std::size_t dimensions() const override { return dims_; }
  Result<std::vector<Vector>> embed(const std::vector<std::string>& texts, bool is_query) override {
    if (log_.in_use.fetch_add(1) != 0) log_.overlapped = true;
    log_.record((is_query ? "q" : "p") + std::to_string(texts.size()));
    if (!is_query && log_.hold_first_passages.valid()) {
      bool first = false;
      {
        std::lock_guard lock(log_.mutex);
        first = !log_.held;
        log_.held = true;
      }
      if (first) {
        log_.first_passages_started.set_value();
        log_.hold_first_passages.wait();
      }
    }
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(Vector(dims_, static_cast<float>(t.size())));
    --log_.in_use;
    return out;
  }

 private:
  Log& log_;
  std::string generation_;
  std::size_t dims_;
};

SharedEmbedder::Loader loader_for(Log& log, std::string generation = kGeneration, std::size_t dims = 384) {
  return [&log, generation, dims]() -> Result<std::unique_ptr<TextEmbedder>> {
    ++log.loads;
    return std::make_unique<FakeEmbedder>(log, generation, dims);
  };
}

struct FakeClock {
  std::shared_ptr<std::atomic<std::int64_t>> ms = std::make_shared<std::atomic<std::int64_t>>(0);
  MonotonicClock clock() const {
    auto t = ms;
    return [t] { return Clock::time_point(std::chrono::milliseconds(t->load())); };
  }
  void advance(std::chrono::milliseconds by) const { *ms += by.count(); }
};

TEST(EmbedderSlot, AnswersItsIdentityWithoutLoading) {
  Log log;
  SharedEmbedder slot(kGeneration, 384, loader_for(log));
  EXPECT_EQ(slot.generation(), kGeneration);
  EXPECT_EQ(slot.dimensions(), 384u);
  EXPECT_EQ(log.loads, 0);
  EXPECT_TRUE(slot.embed({}, false)->empty());
  EXPECT_EQ(log.loads, 0);
  // An empty question still takes the model and hands it the empty list.
  EXPECT_TRUE(slot.embed({}, true)->empty());
  EXPECT_EQ(log.loads, 1);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"q0"}));
}

TEST(EmbedderSlot, LoaderFailuresAndMismatchesLeaveTheSlotEmpty) {
  int calls = 0;
  SharedEmbedder failing(kGeneration, 384, [&]() -> Result<std::unique_ptr<TextEmbedder>> {
    ++calls;
    return std::unexpected(vault::error(code::semantic_unavailable, "의미 검색 모델이 설치되어 있지 않습니다."));
  });
  for (int i = 1; i <= 3; ++i) {
    auto r = failing.embed({"a"}, i % 2 == 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "의미 검색 모델이 설치되어 있지 않습니다.");
    EXPECT_EQ(calls, i);
  }

  struct Case {
    std::string generation;
    std::size_t dims;
  };
  for (const auto& c : {Case{kGeneration, 768}, Case{kGeneration + " ", 384}}) {
    Log log;
    SharedEmbedder slot(kGeneration, 384, loader_for(log, c.generation, c.dims));
    for (int i = 1; i <= 2; ++i) {
      auto r = slot.embed({"a"}, false);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code, code::semantic_unavailable);
      EXPECT_EQ(r.error().message, "임베딩 실행 상태를 사용할 수 없습니다.");
      EXPECT_EQ(log.loads, i);
      EXPECT_EQ(log.alive, 0);
    }
  }
}

TEST(EmbedderSlot, PassagesGoTwoAtATimeAndAQuestionOvertakes) {
  Log log;
  std::promise<void> release;
  log.hold_first_passages = release.get_future().share();
  SharedEmbedder slot(kGeneration, 384, loader_for(log));

  auto passages = std::async(std::launch::async, [&] { return slot.embed({"a", "bb", "ccc", "dddd", "eeeee"}, false); });
  log.first_passages_started.get_future().wait();
  auto question = std::async(std::launch::async, [&] { return slot.embed({"질문"}, true); });
  // Let the question start waiting behind the first lease.
  std::this_thread::sleep_for(100ms);
  release.set_value();

  auto vectors = passages.get();
  ASSERT_TRUE(vectors.has_value());
  ASSERT_EQ(vectors->size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*vectors)[i][0], static_cast<float>(i + 1));
  ASSERT_TRUE(question.get().has_value());
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"p2", "q1", "p2", "p1"}));
  EXPECT_EQ(log.loads, 1);
}

TEST(EmbedderSlot, UnloadsOnlyWhenIdleLongEnoughAndFree) {
  Log log;
  FakeClock clock;
  SharedEmbedder slot(kGeneration, 384, loader_for(log), clock.clock());
  EXPECT_FALSE(slot.release_if_idle(300s));  // nothing loaded yet, nor idle
  ASSERT_TRUE(slot.embed({"a"}, false).has_value());
  EXPECT_FALSE(slot.release_if_idle(300s));
  clock.advance(299'999ms);
  EXPECT_FALSE(slot.release_if_idle(300s));
  clock.advance(1ms);
  EXPECT_TRUE(slot.release_if_idle(300s));
  EXPECT_EQ(log.alive, 0);
  EXPECT_FALSE(slot.release_if_idle(300s));

  {
    auto lease = slot.acquire(false);
    ASSERT_TRUE(lease.has_value());
    clock.advance(600s);
    EXPECT_FALSE(slot.release_if_idle(300s));  // lent out
  }
  EXPECT_EQ(log.loads, 2);
  EXPECT_FALSE(slot.release_if_idle(300s));  // returning the lease counts as use
  clock.advance(300s);
  EXPECT_TRUE(slot.release_if_idle(300s));
}

TEST(EmbedderSlot, ReaperUnloadsAndNeverKeepsTheSlotAlive) {
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> periods[] = {
      {0ms, 10ms}, {5ms, 10ms}, {10ms, 10ms}, {2s, 2s}, {30s, 30s}, {300s, 30s}};
  for (auto [idle, period] : periods) EXPECT_EQ(reaper_period(idle), period) << idle.count();

  Log log;
  {
    SharedEmbedder slot(kGeneration, 384, loader_for(log));
    slot.start_idle_reaper(5ms);
    ASSERT_TRUE(slot.embed({"a"}, true).has_value());
    for (int i = 0; i < 200 && log.alive > 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(log.alive, 0);
    ASSERT_TRUE(slot.embed({"b"}, true).has_value());
    EXPECT_EQ(log.loads, 2);

    SharedEmbedder slow(kGeneration, 384, loader_for(log));
    slow.start_idle_reaper(300s);
    ASSERT_TRUE(slow.embed({"c"}, true).has_value());
    EXPECT_EQ(log.loads, 3);
  }
  // Dropping the handles drops the models at once, reapers or not.
  EXPECT_EQ(log.alive, 0);
}

TEST(EmbedderSlot, ManyThreadsNeverShareTheModel) {
  Log log;
  SharedEmbedder slot(kGeneration, 384, loader_for(log));
  slot.start_idle_reaper(1ms);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        bool query = (t + i) % 3 == 0;
        std::vector<std::string> texts(query ? 1 : 5, std::string(static_cast<std::size_t>(t + 1), 'x'));
        auto r = slot.embed(texts, query);
        if (!r || r->size() != texts.size() || (*r)[0][0] != static_cast<float>(t + 1)) ++failures;
        if (i % 10 == 0) slot.release_if_idle(0ms);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_FALSE(log.overlapped);
}

class FakeJudge : public Judge {
 public:
  FakeJudge(std::string generation, std::atomic<int>& alive) : generation_(std::move(generation)), alive_(alive) {
    ++alive_;
  }
  ~FakeJudge() override { --alive_; }
  std::string generation() const override { return generation_; }
  Result<std::vector<float>> score(std::string_view request, const std::vector<std::string>& passages) override {
    if (request == "throw") throw std::runtime_error("the model broke");
    std::vector<float> out;
    for (const auto& p : passages) out.push_back(static_cast<float>(p.size()));
    return out;
  }

 private:
  std::string generation_;
  std::atomic<int>& alive_;
};

TEST(JudgeSlot, LoadsOnceScoresAndUnloadsWhenIdle) {
  std::atomic<int> loads{0}, alive{0};
  FakeClock clock;
  SharedJudge slot("judge@1", [&]() -> Result<std::unique_ptr<Judge>> {
    ++loads;
    return std::make_unique<FakeJudge>("judge@1", alive);
  }, clock.clock());
  EXPECT_EQ(slot.generation(), "judge@1");
  EXPECT_EQ(loads, 0);
  EXPECT_EQ(*slot.score("요청", {"a", "bbb"}), (std::vector<float>{1, 3}));
  EXPECT_EQ(*slot.score("요청", {}), (std::vector<float>{}));
  EXPECT_EQ(loads, 1);
  clock.advance(299s);
  EXPECT_FALSE(slot.release_if_idle(300s));
  clock.advance(1s);
  EXPECT_TRUE(slot.release_if_idle(300s));
  EXPECT_EQ(alive, 0);
  EXPECT_FALSE(slot.release_if_idle(300s));
  EXPECT_TRUE(slot.score("요청", {"a"}).has_value());
  EXPECT_EQ(loads, 2);

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(slot.score("요청", {"ab"}).has_value());
    });
  for (auto& th : threads) th.join();
}

TEST(JudgeSlot, AnotherIdentityOrAThrowingModelFails) {
  std::atomic<int> alive{0};
  int loads = 0;
  SharedJudge other("judge@1", [&]() -> Result<std::unique_ptr<Judge>> {
    ++loads;
    return std::make_unique<FakeJudge>("judge@2", alive);
  });
  for (int i = 1; i <= 2; ++i) {
    auto r = other.score("요청", {"a"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "판단 모델 실행 상태를 사용할 수 없습니다.");
    EXPECT_EQ(loads, i);
  }

  SharedJudge slot("judge@1", [&]() -> Result<std::unique_ptr<Judge>> {
    return std::make_unique<FakeJudge>("judge@1", alive);
  });
  EXPECT_THROW((void)slot.score("throw", {"a"}), std::runtime_error);
  auto after = slot.score("요청", {"a"});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().code, code::semantic_unavailable);
  EXPECT_EQ(after.error().message, "판단 모델 실행 상태를 사용할 수 없습니다.");
  EXPECT_FALSE(slot.release_if_idle(0ms));
}

}  // namespace
}  // namespace knowledge_core::embedding
