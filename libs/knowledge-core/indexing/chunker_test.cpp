#include "indexing/chunker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/unicode.h"

namespace knowledge_core::indexing::chunker {
namespace {

std::vector<Chunk> chunks_of(std::string_view text) { return chunks(text, markdown::outline("x.md", text)); }

std::size_t chars(std::string_view text, const Chunk& c) {
  return text::count_chars(text.substr(c.byte_start, c.byte_end - c.byte_start));
}

std::vector<std::size_t> sizes(std::string_view text, const std::vector<Chunk>& cs) {
  std::vector<std::size_t> out;
  for (const Chunk& c : cs) out.push_back(chars(text, c));
  return out;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t k = 0; k < n; ++k) out += s;
  return out;
}

// A paragraph of exactly n characters: a line of text, then one blank line.
std::string block(std::size_t n, char fill = 'a') { return std::string(n - 2, fill) + "\n\n"; }

// 1-based number of the line holding byte `offset`.
std::uint32_t line_of(std::string_view text, std::size_t offset) {
  std::uint32_t line = 1;
  for (std::size_t i = 0; i < offset; ++i) line += text[i] == '\n' ? 1 : 0;
  return line;
}

// What every chunking must hold, whatever the text: the chunks tile the
// text in order, their line numbers agree with their bytes, none passes 800
// characters, and none leaves its section.
void expect_sound(std::string_view text) {
  markdown::Outline o = markdown::outline("x.md", text);
  std::vector<Chunk> cs = chunks(text, o);
  ASSERT_FALSE(cs.empty());
  std::uint32_t at = 0;
  for (const Chunk& c : cs) {
    SCOPED_TRACE(testing::Message() << "chunk at byte " << c.byte_start);
    EXPECT_EQ(c.byte_start, at);
    EXPECT_LE(c.byte_start, c.byte_end);
    EXPECT_LE(chars(text, c), 800u);
    if (!text.empty()) {
      EXPECT_LT(c.byte_start, c.byte_end);
      EXPECT_EQ(c.line_start, line_of(text, c.byte_start));
      EXPECT_EQ(c.line_end, line_of(text, c.byte_end - 1));
    }
    bool inside = false;
    for (const markdown::Section& s : o.sections) {
      inside = inside || (s.byte_start <= c.byte_start && c.byte_end <= s.byte_end && s.heading_path == c.heading_path);
    }
    EXPECT_TRUE(inside);
    at = c.byte_end;
  }
  EXPECT_EQ(at, text.size());
  // The outline tiles the text the same way.
  std::uint32_t section_at = 0, line_at = 1;
  for (const markdown::Section& s : o.sections) {
    EXPECT_EQ(s.byte_start, section_at);
    EXPECT_EQ(s.line_start, line_at);
    section_at = s.byte_end;
    line_at = s.line_end + 1;
  }
  EXPECT_EQ(section_at, text.size());
}

TEST(Chunks, EmptyNoteGivesOneEmptyChunk) {
  EXPECT_EQ(chunks_of(""), (std::vector<Chunk>{{{}, 1, 1, 0, 0}}));
}

TEST(Chunks, BlocksArePackedUpTo600Characters) {
  // 700 stands alone; 300 + 250 fit together; 100 would pass 600.
  std::string text = block(700) + block(300, 'b') + block(250, 'c') + block(100, 'd');
  std::vector<Chunk> cs = chunks_of(text);
  EXPECT_EQ(sizes(text, cs), (std::vector<std::size_t>{700, 550, 100}));
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[0].line_start, 1u);
  EXPECT_EQ(cs[0].line_end, 2u);
  EXPECT_EQ(cs[1].line_start, 3u);
  EXPECT_EQ(cs[1].line_end, 6u);
  EXPECT_EQ(cs[2].line_start, 7u);
}

TEST(Chunks, OverlongLinesAreCutIntoWindows) {
  struct Case {
    std::string_view name;
    std::string text;
    std::vector<std::size_t> sizes;
  } cases[] = {
      {"no white space", std::string(2000, 'x') + "\n", {800, 800, 401}},
      {"a blank at 700", std::string(699, 'x') + " " + std::string(299, 'y') + "\n", {700, 300}},
      // U+3000 is white space too, and characters are counted, not bytes.
      {"ideographic space", repeat("가", 499) + "\u3000" + repeat("나", 500) + "\n", {500, 501}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> cs = chunks_of(c.text);
    EXPECT_EQ(sizes(c.text, cs), c.sizes);
    for (const Chunk& chunk : cs) {
      EXPECT_EQ(chunk.line_start, 1u);
      EXPECT_EQ(chunk.line_end, 1u);
    }
  }
}

TEST(Chunks, LengthsCountCharactersNotBytes) {
  // 799 syllables and a newline: 800 characters (2,398 bytes) stay one piece.
  std::string text = repeat("한", 799) + "\n";
  EXPECT_EQ(sizes(text, chunks_of(text)), (std::vector<std::size_t>{800}));
}

TEST(Chunks, CodeBlockWithBlankLinesStaysOneBlockUntilTooLong) {
  const std::string line(199, 'c');
  // 4 + 200 + 1 + 200 + 200 + 1 + 200 + 4 = 810 characters in one block, so
  // it falls apart into its lines, which are packed again up to 600.
  std::string code = "```\n" + line + "\n\n" + line + "\n" + line + "\n\n" + line + "\n```\n";
  std::vector<Chunk> cs = chunks_of(code);
  EXPECT_EQ(sizes(code, cs), (std::vector<std::size_t>{405, 405}));
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].line_end, 4u);
  EXPECT_EQ(cs[1].line_start, 5u);

  // A blank line inside a fence does not end the block: the fenced lines and
  // the blank line after the fence (610 characters) stay together, while the
  // same lines unfenced are two paragraphs that pack differently.
  const std::string a(299, 'a'), b(299, 'b');
  std::string fenced = "```\n" + a + "\n\n" + b + "\n```\n\n" + block(100);
  EXPECT_EQ(sizes(fenced, chunks_of(fenced)), (std::vector<std::size_t>{610, 100}));
  std::string unfenced = a + "\n\n" + b + "\n\n" + block(100);
  EXPECT_EQ(sizes(unfenced, chunks_of(unfenced)), (std::vector<std::size_t>{301, 401}));
}

TEST(Chunks, NeverCrossAHeading) {
  std::string text = "# A\nshort\n## B\nalso short\n";
  std::vector<Chunk> cs = chunks_of(text);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].heading_path, (std::vector<std::string>{"A"}));
  EXPECT_EQ(cs[0].byte_end, 10u);
  EXPECT_EQ(cs[1].heading_path, (std::vector<std::string>{"A", "B"}));
}

TEST(Chunks, HeadingPathsAreCapped) {
  const std::string h200 = std::string(150, 'a') + std::string(50, 'b');
  std::string syllables;
  for (int i = 0; i < 250; ++i) syllables += "가";
  std::string cut_syllables;
  for (int i = 0; i < 200; ++i) cut_syllables += "가";
  struct Case {
    const char* name;
    std::vector<std::string> path, want;
  };
  const std::vector<Case> cases = {
      {"ordinary", {"설계", "색인"}, {"설계", "색인"}},
      {"at the cap", {h200}, {h200}},
      {"one long heading", {h200 + "c"}, {h200}},
      {"cut at characters", {syllables}, {cut_syllables}},
      {"path bound", {h200, h200, h200, h200, h200, "deeper"}, {h200, h200, h200, h200, h200}},
      {"crossing heading cut", {h200, h200, h200, h200, std::string(150, 'd'), h200},
       {h200, h200, h200, h200, std::string(150, 'd'), h200.substr(0, 50)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(capped_headings(c.path), c.want);
  }
}

TEST(Chunks, LongHeadingsCostSpaceInProportion) {
  // Five headings of 100 KB over a 300 KB body: every chunk used to carry a
  // full copy of all of them.
  std::string text;
  for (int level = 1; level <= 5; ++level) text += std::string(level, '#') + " " + std::string(100'000, 'h') + "\n";
  for (int i = 0; i < 3000; ++i) text += std::string(99, 'w') + "\n";
  std::vector<Chunk> cs = chunks_of(text);
  ASSERT_GT(cs.size(), 300u);
  std::size_t stored = 0;
  for (const auto& c : cs)
    for (const auto& h : c.heading_path) stored += h.size();
  EXPECT_LE(stored, cs.size() * kHeadingPathCap);
  EXPECT_LE(stored, 2 * text.size());
}

TEST(Chunks, TileEveryKindOfNote) {
  std::string long_mixed;
  for (int k = 0; k < 120; ++k) {
    long_mixed += "검색 색인은 Markdown 노트를 나눈다 (chunk " + std::to_string(k) + "). ";
    if (k % 17 == 0) long_mixed += "\n";
    if (k % 40 == 0) long_mixed += "\n## Part " + std::to_string(k) + "\n";
  }
  const std::string texts[] = {
      "",
      "one line, no newline",
      "\n\n\n",
      "# A\r\n\r\nbody\r\n## B\r\nmore\r\n",
      "\xEF\xBB\xBF---\ntitle: x\n---\n# T\n```\nunclosed fence\n\n# not heading\n",
      block(700) + block(300) + "# H\n" + std::string(2500, 'z') + "\n" + block(90),
      std::string(1000, ' ') + "\n" + std::string(801, 'q'),
      long_mixed,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    expect_sound(text);
  }
}

}  // namespace
}  // namespace knowledge_core::indexing::chunker
