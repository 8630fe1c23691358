#include <gtest/gtest.h>

#include <future>

#include "commands/desk_fixture.h"
#include "commands/program_slot.h"
#include "testing/temp.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;
using namespace std::chrono_literals;

// An answer that arrives later.
struct Pending {
  std::promise<Answer> promise;
  std::future<Answer> future = promise.get_future();
  testing::Sent sent;
};

class Embedding : public ::testing::Test {
 protected:
  Embedding() {
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 12; ++i) files.push_back({"n" + std::to_string(i) + ".md", "# 노트 " + std::to_string(i) + "\n\n본문 " + std::to_string(i) + "\n"});
    id = desk.open(desk.folder("v", files));
    EXPECT_TRUE(desk.call("reconcile_vault", R"({"vaultId":")" + id + R"(","onProgress":1})").ok());
    desk.services().semantic.embedder = slot;
    desk.services().settings.embedder_model = testing::small_model("e5-test");
    testing::place_model(desk.state(), desk.services().settings.embedder_model);
  }

  std::string args(bool fresh = false) {
    return R"({"vaultId":")" + id + R"(","fresh":)" + (fresh ? "true" : "null") + R"(,"onProgress":1})";
  }
  std::unique_ptr<Pending> start(bool fresh = false) {
    auto p = std::make_unique<Pending>();
    auto* raw = p.get();
    EXPECT_TRUE(desk.dispatcher->call_text(
        "embed_vault", args(fresh), [raw](Answer a) { raw->promise.set_value(std::move(a)); },
        Desk::channels(&raw->sent)));
    return p;
  }
  void wait_until_running() {
    for (int i = 0; i < 500 && !desk.services().semantic.jobs.any_running(); ++i) std::this_thread::sleep_for(2ms);
  }

  std::shared_ptr<testing::HashSlot> slot = std::make_shared<testing::HashSlot>();
  Desk desk;
  std::string id;
};

TEST_F(Embedding, QuickPassSendsNoProgressAndTheAnswerCarriesTheCounts) {
  testing::Sent sent;
  auto a = desk.call("embed_vault", args(), &sent);
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.text(), R"({"embedded":12,"remaining":0,"complete":true})");
  EXPECT_TRUE(sent.all().empty());
  EXPECT_FALSE(desk.services().semantic.jobs.any_running());
}

TEST_F(Embedding, WithoutTheModelNothingRuns) {
  std::filesystem::remove_all(desk.state() / "models");
  auto a = desk.call("embed_vault", args());
  ASSERT_TRUE(a.ok());
  EXPECT_TRUE(a.value.is_null());
  EXPECT_EQ(slot->inner.calls, 0);
}

TEST_F(Embedding, SecondJobWaitsMirrorsCountsThenFindsLittleLeft) {
  slot->step_delay = 120ms;  // 6 steps: about 0.7 s
  auto first = start();
  wait_until_running();
  auto second = start();
  auto a = first->future.get();
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value["embedded"], 12);
  auto b = second->future.get();
  ASSERT_TRUE(b.ok()) << b.text();
  EXPECT_EQ(b.text(), R"({"embedded":0,"remaining":0,"complete":true})");
  auto relayed = second->sent.all();
  ASSERT_FALSE(relayed.empty());  // the first job's counts, every wait step
  EXPECT_EQ(relayed.front()["total"], 12.0);
}

TEST_F(Embedding, PauseStopsTheJobAndANewCallWaitsForItsEnd) {
  EXPECT_TRUE(desk.call("pause_embedding", R"({"vaultId":")" + id + "\"}").value.is_null());  // no job: nothing
  slot->step_delay = 120ms;
  auto first = start();
  wait_until_running();
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(desk.call("pause_embedding", R"({"vaultId":")" + id + "\"}").ok());
  auto second = start();  // may register only once the paused job is gone
  auto a = first->future.get();
  if (a.ok())
    EXPECT_EQ(a.value["complete"], false) << a.text();
  else
    EXPECT_EQ(code_of(a), "EMBEDDING_PAUSED");
  auto b = second->future.get();
  ASSERT_TRUE(b.ok()) << b.text();
  EXPECT_EQ(b.value["complete"], true);
  EXPECT_EQ(b.value["remaining"], 0);
}

TEST_F(Embedding, TwentyWaitingCallsNeverBlockOtherCommands) {
  slot->step_delay = 150ms;  // the running job takes about 0.9 s
  auto first = start();
  wait_until_running();
  std::vector<std::unique_ptr<Pending>> waiting;
  for (int i = 0; i < 20; ++i) waiting.push_back(start());
  auto begin = std::chrono::steady_clock::now();
  auto read = desk.call("read_note", R"({"vaultId":")" + id + R"(","path":"n1.md"})");
  EXPECT_TRUE(read.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(first->future.wait_for(0ms), std::future_status::timeout);  // still running meanwhile
  ASSERT_TRUE(first->future.get().ok());
  for (auto& w : waiting) EXPECT_TRUE(w->future.get().ok());
}

TEST_F(Embedding, FreshWhileAnotherProcessEmbedsIsBusyAndUnregisters) {
  auto v = desk.services().vaults.authorized(id);
  ASSERT_TRUE(v);
  kc::testing::Child holder([&](kc::testing::Child& self) {
    auto lock = v->embed_lock();
    if (!lock || !*lock) return 1;
    self.ready();
    ::pause();
    return 0;
  });
  holder.wait_ready();
  EXPECT_EQ(desk.call("embed_vault", args(true)).text(),
            R"({"code":"BUSY","message":"다른 작업이 이 폴더를 임베딩하고 있습니다. 끝난 뒤 다시 시도하세요.","retryable":true})");
  EXPECT_FALSE(desk.services().semantic.jobs.any_running());
  // Without fresh the pass reports the counts instead of embedding.
  auto counts = desk.call("embed_vault", args());
  ASSERT_TRUE(counts.ok()) << counts.text();
  EXPECT_EQ(counts.value["embedded"], 0);
  ::kill(holder.pid(), SIGKILL);
}

// The program's slot type over the shared slot, loading the deterministic
// embedder: the job embeds, a question searches, removal unloads the model.
TEST_F(Embedding, SharedSlotServesJobsAndQuestions) {
  auto loads = std::make_shared<std::atomic<int>>(0);
  auto shared = std::make_shared<kc::embedding::SharedEmbedder>(
      std::string(kc::embedding::kEmbedderGeneration), 384, [loads]() -> kc::Result<std::unique_ptr<kc::TextEmbedder>> {
        ++*loads;
        return std::make_unique<kc::testing::HashEmbedder>();
      });
  desk.services().semantic.embedder = std::make_shared<ProgramSlot>(shared);
  auto a = desk.call("embed_vault", args());
  EXPECT_EQ(a.text(), R"({"embedded":12,"remaining":0,"complete":true})");
  auto found = desk.call("search_notes", R"({"vaultId":")" + id + R"(","query":"본문 3","mode":"semantic"})");
  ASSERT_TRUE(found.ok()) << found.text();
  EXPECT_FALSE(found.value["hits"].empty());
  EXPECT_EQ(*loads, 1);
  ASSERT_TRUE(desk.call("remove_model").ok());
  EXPECT_FALSE(shared->release_if_idle(std::chrono::milliseconds(0)));  // already unloaded by the removal
}

TEST(EmbeddingJobs, AnEarlierJobNeverRemovesALaterOnesEntry) {
  struct Entry {
    std::shared_ptr<int> cancel;
  };
  std::map<std::string, Entry, std::less<>> jobs;
  auto earlier = std::make_shared<int>(0), later = std::make_shared<int>(0);
  jobs["v"] = Entry{later};
  EXPECT_FALSE(detail::remove_own_entry(jobs, "v", earlier));
  EXPECT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(detail::remove_own_entry(jobs, "v", later));
  EXPECT_TRUE(jobs.empty());
}

TEST(EmbeddingJobs, AFailingMirrorDamagesTheRegistryForGood) {
  EmbeddingJobs jobs(std::chrono::milliseconds(5));
  auto first = jobs.start("v", nullptr);
  ASSERT_TRUE(first);
  first->report(1, 2);
  EXPECT_THROW((void)jobs.start("v", [](std::uint32_t, std::uint32_t) { throw std::runtime_error("send"); }),
               std::runtime_error);
  EXPECT_TRUE(jobs.any_running());
  EXPECT_EQ(jobs.start("w", nullptr).error().code, "BUSY");
  EXPECT_EQ(jobs.pause("v").error().message, "임베딩 상태를 사용 중입니다.");
}

}  // namespace
}  // namespace mindloft::desktop
