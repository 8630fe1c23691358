#include "reranking/calibration.h"

#include <algorithm>
#include <cmath>

namespace knowledge_core::reranking {

Result<std::vector<float>> judge(Judge& judge, std::string_view request, const std::vector<std::string>& passages) {
  std::vector<std::string> all = passages;
  for (auto anchor : kAnchorPassages) all.emplace_back(anchor);
  auto scores = KC_TRY(judge.score(request, all));
  if (scores.size() != all.size())
    return std::unexpected(vault::error(code::semantic_unavailable, "판단 모델이 돌려준 점수의 개수가 맞지 않습니다."));
  if (!std::ranges::all_of(scores, [](float s) { return std::isfinite(s); }))
    return std::unexpected(vault::error(code::semantic_unavailable, "판단 모델이 숫자가 아닌 점수를 돌려주었습니다."));

  std::vector<float> anchors(scores.begin() + static_cast<std::ptrdiff_t>(passages.size()), scores.end());
  std::ranges::sort(anchors);
  const float baseline = anchors.empty() ? 0.0f : anchors[anchors.size() / 2];
  scores.resize(passages.size());
  for (float& s : scores) s -= baseline;
  return scores;
}

}  // namespace knowledge_core::reranking
