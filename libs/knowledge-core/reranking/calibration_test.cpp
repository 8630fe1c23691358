#include "reranking/calibration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace knowledge_core::reranking {
namespace {

// Scores the caller's passages by a table, the anchors by a second table.
class TableJudge : public Judge {
 public:
  std::vector<float> anchor_scores{-3.0f, 1.0f, -1.0f, 2.0f};
  std::size_t drop = 0;
  std::vector<std::vector<std::string>> seen;

  std::string generation() const override { return std::string(embedding::kJudgeGeneration); }
  Result<std::vector<float>> score(std::string_view, const std::vector<std::string>& passages) override {
    seen.push_back(passages);
    std::vector<float> out;
    for (const auto& p : passages) {
      auto anchor = std::ranges::find(kAnchorPassages, p);
      out.push_back(anchor != kAnchorPassages.end() ? anchor_scores[anchor - kAnchorPassages.begin()]
                                                    : static_cast<float>(p.size()) / 2.0f);
    }
    out.resize(out.size() - drop);
    return out;
  }
};

TEST(Calibration, SubtractsTheUpperMedianOfTheAnchors) {
  TableJudge j;
  // Anchors sorted -3, -1, 1, 2: the baseline is 1.
  auto scores = judge(j, "q", {"abc", "a", "abcd"});
  ASSERT_TRUE(scores) << scores.error();
  EXPECT_EQ(*scores, (std::vector<float>{0.5f, -0.5f, 1.0f}));
  ASSERT_EQ(j.seen.size(), 1u);
  EXPECT_EQ(j.seen[0].size(), 7u);
  EXPECT_EQ(j.seen[0][3], kAnchorPassages[0]);

  // No passages: the anchors are still scored, the answer is empty.
  EXPECT_EQ(judge(j, "q", {}), std::vector<float>{});
  EXPECT_EQ(j.seen.back().size(), 4u);
}

TEST(Calibration, AJudgeThatAnswersWronglyHasFailed) {
  struct Case {
    std::size_t drop;
    float anchor;
  };
  for (auto c : {Case{1, 1.0f}, Case{0, std::numeric_limits<float>::quiet_NaN()},
                 Case{0, std::numeric_limits<float>::infinity()}}) {
    TableJudge j;
    j.drop = c.drop;
    j.anchor_scores[1] = c.anchor;
    auto scores = judge(j, "q", {"abc"});
    ASSERT_FALSE(scores);
    EXPECT_EQ(scores.error().code, code::semantic_unavailable);
  }

  struct Failing : Judge {
    std::string generation() const override { return "x"; }
    Result<std::vector<float>> score(std::string_view, const std::vector<std::string>&) override {
      return std::unexpected(vault::error(code::busy, "바쁩니다."));
    }
  } failing;
  EXPECT_EQ(judge(failing, "q", {"a"}).error(), vault::error(code::busy, "바쁩니다."));
}

}  // namespace
}  // namespace knowledge_core::reranking
