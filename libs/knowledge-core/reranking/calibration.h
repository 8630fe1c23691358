// Judge scores put on one scale: every judgement also scores four fixed
// passages that answer no real question, and the upper median of those is
// subtracted. A calibrated score above 0 beats the middle of the off-topic
// passages, whatever the model's raw range.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "embedding/model.h"
#include "error.h"

namespace knowledge_core::reranking {

inline constexpr std::array<std::string_view, 4> kAnchorPassages = {
    "오늘 점심은 근처 식당에서 된장찌개를 먹었다. 날씨가 흐려서 우산을 챙겼다.",
    "The library closes at nine on weekdays and at five on Saturdays. Parking is behind the building.",
    "세탁기 배수 호스가 막혀서 물이 잘 빠지지 않았다. 필터를 꺼내 청소했다.",
    "A recipe for banana bread: mash three ripe bananas, add flour, sugar, an egg and bake for an hour.",
};

// One calibrated score per passage, in order. The anchors are scored in the
// same call as the passages. A judge that answers with another number of
// scores, or with a score that is not finite, has failed.
[[nodiscard]] Result<std::vector<float>> judge(Judge& judge, std::string_view request,
                                               const std::vector<std::string>& passages);

}  // namespace knowledge_core::reranking
