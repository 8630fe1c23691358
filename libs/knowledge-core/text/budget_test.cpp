#include "text/budget.h"

#include <gtest/gtest.h>

namespace knowledge_core::text {
namespace {

TEST(Weigh, PerCharacterClasses) {
  struct Case {
    std::string_view text;
    double weight;
  } cases[] = {
      {"", 0},
      {"가", 0.8},             // Hangul syllable
      {"ㄱ", 0.8},             // compatibility jamo
      {"\xE1\x84\x80", 0.9},   // U+1100, a conjoining jamo: "anything else"
      {"漢", 1.2},
      {"か", 1.2},
      {"カ", 1.2},
      {" ", 0.5},
      {"\t\n\r", 1.5},
      {"\xE3\x80\x80", 0.5},   // U+3000 ideographic space
      {"\xC2\xA0", 0.5},       // no-break space
      {"\x1F", 0.25},          // not White_Space
      {"a", 0.25},
      {"é", 0.9},
      {"😀", 0.9},
      {"한글 text", 0.8 * 2 + 0.5 + 0.25 * 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(weigh(c.text), c.weight);
  }
  EXPECT_EQ(tokens(0.0), 0u);
  EXPECT_EQ(tokens(2.01), 3u);
  EXPECT_EQ(tokens(1e12), UINT32_MAX);
}

TEST(CutAtBlock, CutsAtTheLastBlankLineOutsideFences) {
  // Each "aaaa\n" line weighs 4 x 0.25 + 0.5 = 1.5.
  std::string text = "aaaa\naaaa\n\naaaa\naaaa\n";
  EXPECT_EQ(cut_at_block(text, 100), text);
  EXPECT_EQ(cut_at_block(text, 4), "aaaa\naaaa\n\n");   // 3.5 fits, the next line passes 4
  EXPECT_EQ(cut_at_block(text, 2), "aaaa\n");          // no blank line yet: last line end
  EXPECT_EQ(cut_at_block(text, 0), "");
}

TEST(CutAtBlock, BudgetTooSmallForTheFirstLineCutsBetweenCharacters) {
  EXPECT_EQ(cut_at_block("한국어문장입니다\n", 3), "한국어");  // 2.4 fits, 3.2 does not
  EXPECT_EQ(cut_at_block("abcdefgh", 1), "abcd");
  EXPECT_EQ(cut_at_block("abcdefgh", 2), "abcdefgh");
}

TEST(CutAtBlock, NeverCutsInsideAFence) {
  std::string text =
      "intro\n"
      "\n"
      "```\n"
      "code\n"
      "\n"
      "more code\n"
      "```\n"
      "\n"
      "after\n";
  // Budget ends inside the fence: the cut falls back to the blank line before it.
  for (std::uint32_t budget : {6u, 7u, 8u}) {
    SCOPED_TRACE(budget);
    EXPECT_EQ(cut_at_block(text, budget), "intro\n\n");
  }
  // Once the fence is closed, the blank line after it is a block end.
  EXPECT_EQ(cut_at_block(text, 11), "intro\n\n```\ncode\n\nmore code\n```\n\n");
}

TEST(CutAtBlock, LastLineWithoutNewlineCounts) {
  EXPECT_EQ(cut_at_block("aa\nbbbbbbbb", 2), "aa\n");
  EXPECT_EQ(cut_at_block("aa\nbb", 3), "aa\nbb");
}

}  // namespace
}  // namespace knowledge_core::text
