// Line ranges of a note: line counting, byte bounds, range errors, and
// shortening to a token budget.
#include "vault/store/excerpt.h"

#include <gtest/gtest.h>

namespace knowledge_core {
namespace {

DocumentSnapshot note(std::string content) {
  return DocumentSnapshot{"v", "d", "dir/n.md", "r1", std::move(content), 1234.5};
}

TEST(Excerpt, LinesAndByteBounds) {
  using U = std::optional<std::uint32_t>;
  struct Case {
    const char* content;
    U start, end;
    const char* want;
    std::uint32_t line_start, line_end, total, byte_start, byte_end;
  } cases[] = {
      {"a\nb\nc", 2, 2, "b\n", 2, 2, 3, 2, 4},
      {"a\nb\nc", 3, {}, "c", 3, 3, 3, 4, 5},
      {"a\nb\nc\n", {}, {}, "a\nb\nc\n", 1, 3, 3, 0, 6},
      {"", 1, {}, "", 1, 1, 1, 0, 0},
      {"", {}, {}, "", 1, 1, 1, 0, 0},
      {"1\n2\n3\n4\n5\n", 2, 99, "2\n3\n4\n5\n", 2, 5, 5, 2, 10},
      {"1\n2\n3\n4\n5", {}, 3, "1\n2\n3\n", 1, 3, 5, 0, 6},
      {"가\n나", 2, {}, "나", 2, 2, 2, 4, 7},
      {"x\r\ny\r\n", 1, 1, "x\r\n", 1, 1, 2, 0, 3},
      {"\n\n", 2, 2, "\n", 2, 2, 2, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.content << "\" " << c.start.value_or(0) << "-" << c.end.value_or(0));
    auto e = DocumentExcerpt::from_snapshot(note(c.content), c.start, c.end);
    ASSERT_TRUE(e) << e.error();
    EXPECT_EQ(e->content, c.want);
    EXPECT_EQ(e->line_start, c.line_start);
    EXPECT_EQ(e->line_end, c.line_end);
    EXPECT_EQ(e->total_lines, c.total);
    EXPECT_EQ(e->byte_start, c.byte_start);
    EXPECT_EQ(e->byte_end, c.byte_end);
    EXPECT_EQ(std::string_view(c.content).substr(e->byte_start, e->byte_end - e->byte_start), e->content);
  }
}

TEST(Excerpt, RangeErrors) {
  using U = std::optional<std::uint32_t>;
  const std::string order = "줄 범위는 1부터 시작하며 끝은 시작 이상이어야 합니다.";
  const std::string past = "시작 줄이 문서의 마지막 줄을 넘었습니다.";
  struct Case {
    const char* content;
    U start, end;
    const std::string& message;
  } cases[] = {
      {"a\nb\nc", 0, {}, order}, {"a\nb\nc", 3, 2, order},   {"a\nb\nc", {}, 0, order},
      {"", 2, {}, past},         {"a\nb\nc\n", 4, {}, past}, {"a\nb\nc", 4, 9, past},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.content << "\" " << c.start.value_or(0) << "-" << c.end.value_or(0));
    auto e = DocumentExcerpt::from_snapshot(note(c.content), c.start, c.end);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), vault::error("INVALID_REQUEST", c.message));
  }
}

TEST(Excerpt, CarriesIdentityButNotModificationTime) {
  auto e = DocumentExcerpt::from_snapshot(note("a\nb\n"), 2, {});
  ASSERT_TRUE(e);
  EXPECT_EQ(json::dump(e->serialize()),
            R"({"byteEnd":4,"byteStart":2,"content":"b\n","documentId":"d","lineEnd":2,"lineStart":2,)"
            R"("relativePath":"dir/n.md","revision":"r1","totalLines":2,"vaultId":"v"})");
}

TEST(Excerpt, WithinKeepsWhatFitsAndSaysSo) {
  std::string text = "# Title\n\nfirst paragraph\n\nsecond paragraph is longer than the rest\n";
  auto whole = DocumentExcerpt::from_snapshot(note(text), 1, {}).value();

  auto [same, complete] = DocumentExcerpt::within(whole, 1000);
  EXPECT_TRUE(complete);
  EXPECT_EQ(same, whole);

  // Enough for the heading and the first paragraph, not the second.
  auto [cut, cut_complete] = DocumentExcerpt::within(whole, 8);
  EXPECT_FALSE(cut_complete);
  EXPECT_EQ(cut.content, "# Title\n\nfirst paragraph\n\n");
  EXPECT_EQ(cut.line_start, 1u);
  EXPECT_EQ(cut.line_end, 4u);
  EXPECT_EQ(cut.byte_end, cut.byte_start + cut.content.size());
  EXPECT_EQ(cut.total_lines, whole.total_lines);
}

TEST(Excerpt, WithinFromALaterLineAndDownToNothing) {
  std::string text = "skip\nkeep one\nkeep two two two two two two two\n";
  auto later = DocumentExcerpt::from_snapshot(note(text), 2, {}).value();
  auto [cut, complete] = DocumentExcerpt::within(later, 3);
  EXPECT_FALSE(complete);
  EXPECT_EQ(cut.content, "keep one\n");
  EXPECT_EQ(cut.line_start, 2u);
  EXPECT_EQ(cut.line_end, 2u);
  EXPECT_EQ(cut.byte_start, 5u);
  EXPECT_EQ(cut.byte_end, 14u);

  auto [none, none_complete] = DocumentExcerpt::within(later, 0);
  EXPECT_FALSE(none_complete);
  EXPECT_EQ(none.content, "");
  EXPECT_EQ(none.line_end, none.line_start);
  EXPECT_EQ(none.byte_end, none.byte_start);
}

}  // namespace
}  // namespace knowledge_core
