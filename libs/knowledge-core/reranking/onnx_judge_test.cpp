// The local judge over the small generated judge model: batching, pairs cut
// on the passage's side only, scores in the passages' order.
#include "reranking/onnx_judge.h"

#include <gtest/gtest.h>

#include <cmath>

#include "reranking/calibration.h"
#include "testing/model_fixtures.h"
#include "testing/temp.h"

namespace knowledge_core::reranking {
namespace {

TEST(OnnxJudge, BatchesStayWithinSixteenPairsAndTheTokenBudget) {
  using Batches = std::vector<std::vector<std::size_t>>;
  struct Case {
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {std::vector<std::size_t>(17, 10), {16, 1}},
      {std::vector<std::size_t>(16, 300), {13, 3}},
      {{10, 10, 512, 512, 512, 512, 512, 512, 512, 512, 512}, {8, 3}},  // 8 × 512 = 4096 still fits
      {{4096, 4096}, {1, 1}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Batches batches = judge_batches(c.lengths);
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    for (const auto& b : batches) {
      sizes.push_back(b.size());
      for (auto i : b) EXPECT_EQ(i, next++);  // in order, each once
    }
    EXPECT_EQ(sizes, c.sizes);
  }
}

class TinyJudge : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_tiny_judge(dir_.path()); }
  Result<OnnxJudge> load() { return OnnxJudge::load_with(dir_.path(), testing::tiny_judge_spec(), 1); }
  testing::TempDir dir_;
};

TEST_F(TinyJudge, RefusesAModelThatIsNotInstalled) {
  testing::TempDir empty;
  auto judge = OnnxJudge::load_with(empty.path(), testing::tiny_judge_spec(), std::nullopt);
  ASSERT_FALSE(judge);
  EXPECT_EQ(judge.error(), vault::error(code::semantic_unavailable, "판단 모델이 설치되어 있지 않습니다."));
}

TEST_F(TinyJudge, ScoresEachPassageAsIfAlone) {
  auto judge = load();
  ASSERT_TRUE(judge) << judge.error();
  EXPECT_EQ(judge->generation(), embedding::kJudgeGeneration);
  EXPECT_EQ(judge->score("질문", {}), std::vector<float>{});

  // Lengths differ, so the batch is reordered and padded; the answer is not.
  std::vector<std::string> passages{"색인 갱신 정책은 파일이 바뀔 때마다 다시 만든다.", "짧다",
                                    "The index is rebuilt whenever a file changes, one note at a time.", ""};
  auto together = judge->score("색인은 언제 갱신되나?", passages);
  ASSERT_TRUE(together) << together.error();
  ASSERT_EQ(together->size(), passages.size());
  for (std::size_t i = 0; i < passages.size(); ++i) {
    auto alone = judge->score("색인은 언제 갱신되나?", {passages[i]});
    ASSERT_TRUE(alone);
    EXPECT_NEAR((*together)[i], alone->front(), 1e-4) << i;
    EXPECT_TRUE(std::isfinite((*together)[i]));
  }
  // The request comes first: swapping the two sides changes the pair.
  EXPECT_NE(judge->score("짧다", {"색인은 언제 갱신되나?"})->front(), judge->score("색인은 언제 갱신되나?", {"짧다"})->front());

  // Calibration over the real model: the anchors ride along in one call.
  auto calibrated = reranking::judge(*judge, "색인은 언제 갱신되나?", passages);
  ASSERT_TRUE(calibrated) << calibrated.error();
  EXPECT_EQ(calibrated->size(), passages.size());
}

TEST_F(TinyJudge, JudgesALongPassageOnItsBeginningOnly) {
  auto judge = load();
  ASSERT_TRUE(judge) << judge.error();
  std::string start;
  for (int i = 0; i < 700; ++i) start += "색인 ";
  auto scores = judge->score("질문", {start + "끝에 붙은 말", start + "전혀 다른 끝"});
  ASSERT_TRUE(scores) << scores.error();
  EXPECT_EQ((*scores)[0], (*scores)[1]);

  // A request that fills the window alone leaves no room: the call fails.
  auto refused = judge->score(start, {"답"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            vault::error(code::semantic_unavailable, "판단 모델을 실행하지 못했습니다. 검색 순위 그대로 답합니다."));
  // The judge is still usable after a failed call.
  EXPECT_TRUE(judge->score("질문", {"답"}));
}

}  // namespace
}  // namespace knowledge_core::reranking
