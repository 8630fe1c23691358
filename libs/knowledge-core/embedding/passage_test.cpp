#include "embedding/passage.h"

#include <gtest/gtest.h>

#include <cmath>

namespace knowledge_core::embedding {
namespace {

TEST(Passage, JoinsTitleAndHeadings) {
  struct Case {
    std::string title;
    std::vector<std::string> headings;
    std::string body, want;
  } cases[] = {
      {"Notes", {"Notes", "Setup", "Build"}, "  run make \n", "Notes > Setup > Build\nrun make"},
      {"", {"A"}, "x", " > A\nx"},
      {"T", {"T"}, "\t본문\u3000", "T\n본문"},
      {"T", {"A", "A"}, "", "T > A > A\n"},
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", {}, "e\xCC\x81", "한\né"},  // NFC
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(passage(c.title, c.headings, c.body), c.want);
  }
}

TEST(Passage, UnitVectorCheck) {
  auto scaled = [](float norm, std::size_t n = 384) {
    std::vector<float> v(n, 0.0f);
    v[0] = norm;
    return v;
  };
  EXPECT_TRUE(valid_unit_vector(scaled(1.009f), 384));
  EXPECT_FALSE(valid_unit_vector(scaled(1.011f), 384));
  EXPECT_FALSE(valid_unit_vector(scaled(1.0f, 383), 384));
  auto nan = scaled(1.0f);
  nan[5] = std::nanf("");
  EXPECT_FALSE(valid_unit_vector(nan, 384));
  EXPECT_FALSE(valid_unit_vector({}, 0));
  std::vector<float> spread(384, 1.0f / std::sqrt(384.0f));
  EXPECT_TRUE(valid_unit_vector(spread, 384));
}

}  // namespace
}  // namespace knowledge_core::embedding
