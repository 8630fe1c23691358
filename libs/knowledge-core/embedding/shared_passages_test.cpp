// The pausable passage road of the shared embedding slot.
#include <gtest/gtest.h>

#include <atomic>

#include "embedding/shared_model.h"
#include "testing/hash_embedder.h"

namespace knowledge_core::embedding {
namespace {

struct Counted {
  std::shared_ptr<std::atomic<int>> loads = std::make_shared<std::atomic<int>>(0);

  SharedEmbedder slot() const {
    auto loads_ = loads;
    return SharedEmbedder(std::string(kEmbedderGeneration), 384, [loads_]() -> Result<std::unique_ptr<TextEmbedder>> {
      ++*loads_;
      return std::make_unique<testing::HashEmbedder>();
    });
  }
};

TEST(SharedPassages, EmptyListLoadsNothing) {
  Counted c;
  auto slot = c.slot();
  auto v = slot.embed_passages({}, [] { return true; });
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->empty());
  EXPECT_EQ(*c.loads, 0);
}

TEST(SharedPassages, PauseEndsBetweenTwoTextSteps) {
  Counted c;
  auto slot = c.slot();
  std::vector<std::string> texts{"a", "b", "c", "d", "e"};
  auto all = slot.embed_passages(texts, [] { return true; });
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 5u);
  auto alone = slot.embed({"e"}, false);
  ASSERT_TRUE(alone);
  EXPECT_EQ((*all)[4], (*alone)[0]);  // in the texts' order

  // Asked before each lease and again once it is held: four answers of
  // "yes" let two steps through, the fifth question pauses.
  int asked = 0;
  auto paused = slot.embed_passages(texts, [&] { return ++asked <= 4; });
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().code, "EMBEDDING_PAUSED");
  EXPECT_EQ(paused.error().message, "임베딩을 일시 중지했습니다.");
  EXPECT_EQ(asked, 5);

  Counted fresh;
  auto never = fresh.slot();
  EXPECT_FALSE(never.embed_passages(texts, [] { return false; }));
  EXPECT_EQ(*fresh.loads, 0);  // paused before the first lease: nothing loaded
}

}  // namespace
}  // namespace knowledge_core::embedding
