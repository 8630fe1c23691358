#include "vault/context/layout.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "text/unicode.h"

namespace knowledge_core::context {
namespace {

using retrieval::ChunkMatch;

// The chunk that covers `piece` (its first occurrence) in `text`.
ChunkMatch chunk_of(std::string_view text, std::string_view piece, std::vector<std::string> headings) {
  auto at = text.find(piece);
  EXPECT_NE(at, std::string_view::npos) << piece;
  ChunkMatch m;
  m.heading_path = std::move(headings);
  m.byte_start = static_cast<std::uint32_t>(at);
  m.byte_end = static_cast<std::uint32_t>(at + piece.size());
  m.line_start = 1 + static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + at, '\n'));
  m.line_end = m.line_start + static_cast<std::uint32_t>(std::count(piece.begin(), piece.end() - 1, '\n'));
  return m;
}

SearchHit hit_for(std::string path, std::string title, std::string state = "verified") {
  SearchHit h;
  h.relative_path = std::move(path);
  h.title = std::move(title);
  h.source_state = std::move(state);
  return h;
}

std::string text_of(std::string_view whole, const ContextPart& p) {
  return std::string(whole.substr(p.byte_start, p.byte_end - p.byte_start));
}

TEST(JudgePassage, SkipsLeadingMetadataLines) {
  struct Case {
    std::string_view text;
    std::string_view passage;
  } cases[] = {
      {"date: 2024-01-01\ntags: [a, b]\n첫 문단이다.\n", "첫 문단이다.\n"},
      {"title: 회의\ndate: 2024-01-01\n본문\n", "title: 회의\ndate: 2024-01-01\n본문\n"},  // title is content
      {"- Source: web\n* URL: https://x\n  Created : today\n본문", "본문"},
      {"Note: 메모\n본문", "Note: 메모\n본문"},
      {"**URL**: https://x\n본문", "**URL**: https://x\n본문"},  // a bold key keeps its asterisks
      {"# 제목\n\n---\n대주제: 검색\n\n본문 시작\n", "본문 시작\n"},
      {"  날짜: 3월\n출처: 책\n발행일: 2020\n본문", "본문"},
      {"# 제목\n\n", "# 제목\n\n"},  // all metadata: nothing is skipped
      {"https://example.com 링크\n", "https://example.com 링크\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(judge_passage(c.text, 500), c.passage);
  }
  EXPECT_EQ(judge_passage("# 제목\n가나다라마바사", 3), "가나다");
  std::string_view text = "date: x\n본문";
  EXPECT_EQ(judge_passage(text, 10).data(), text.data() + 8);  // a view into the text
}

TEST(SourcePart, LineNumbersFollowTheNoteText) {
  std::string_view text = "a\nb\n\nc";
  struct Case {
    std::uint32_t start, end, line_start, line_end;
  } cases[] = {
      {0, 0, 1, 1},  // empty piece: one line
      {0, 2, 1, 1},  // "a\n"
      {0, 3, 1, 2},  // "a\nb": the rest after the last feed counts
      {2, 5, 2, 3},  // "b\n\n"
      {5, 6, 4, 4},  // "c"
      {4, 4, 3, 3},
      {0, 6, 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ".." + std::to_string(c.end));
    auto p = source_part(text, c.start, c.end, {"h"}, true);
    EXPECT_EQ(p.line_start, c.line_start);
    EXPECT_EQ(p.line_end, c.line_end);
    EXPECT_EQ(p.content, text.substr(c.start, c.end - c.start));
    EXPECT_EQ(p.heading_path, std::vector<std::string>{"h"});
  }
}

constexpr std::string_view kGuide =
    "# 안내\n"
    "\n"
    "date: 2024-01-01\n"
    "처음 문단.\n"
    "\n"
    "## 설치\n"
    "\n"
    "설치는 간단하다.\n"
    "두 번째 줄.\n"
    "\n"
    "## 설정\n"
    "\n"
    "설정 파일을 연다.\n";

TEST(Layout, VerifiedChunksArePlacedAtTheirContent) {
  auto chunk = chunk_of(kGuide, "## 설치\n\n설치는 간단하다.\n두 번째 줄.\n", {"안내", "설치"});
  auto l = layout(hit_for("guide.md", "안내"), kGuide, {chunk});

  ASSERT_EQ(l.parts.size(), 1u);
  // The piece starts past the heading and the blank line, and keeps the chunk's end.
  EXPECT_EQ(l.parts[0].content, "설치는 간단하다.\n두 번째 줄.\n");
  EXPECT_EQ(l.parts[0].line_start, 8u);
  EXPECT_EQ(l.parts[0].heading_path, (std::vector<std::string>{"안내", "설치"}));
  EXPECT_TRUE(l.parts[0].cut);
  ASSERT_TRUE(l.section_parts);
  ASSERT_EQ(l.section_parts->size(), 1u);
  EXPECT_EQ((*l.section_parts)[0].content, "## 설치\n\n설치는 간단하다.\n두 번째 줄.\n\n");
  EXPECT_FALSE((*l.section_parts)[0].cut);
  EXPECT_EQ(l.focus_line, 8u);
  EXPECT_EQ(l.focus_byte, l.parts[0].byte_start);
  EXPECT_TRUE(l.prefer_whole);  // a short note
  ASSERT_EQ(l.passages.size(), 1u);
  EXPECT_EQ(l.passages[0], "안내 > 설치\n설치는 간단하다.\n두 번째 줄.");
  EXPECT_EQ(l.check_text, l.passages[0]);
  EXPECT_EQ(l.whole.content, kGuide);
  EXPECT_EQ(l.whole.line_end, 13u);
}

TEST(Layout, AChangedNoteShowsWholeSectionsNeverOldOffsets) {
  // The index saw the note before a line was added at the top: its byte
  // offsets now point into the wrong place.
  std::string old_text(kGuide);
  auto chunk = chunk_of(old_text, "설정 파일을 연다.\n", {"안내", "설정"});
  std::string now = "맨 앞에 새 줄을 넣었다.\n" + old_text;
  auto l = layout(hit_for("guide.md", "안내", "stale"), now, {chunk});
  ASSERT_EQ(l.parts.size(), 1u);
  EXPECT_EQ(l.parts[0].content, "설정 파일을 연다.\n");
  EXPECT_EQ(text_of(now, (*l.section_parts)[0]), "## 설정\n\n설정 파일을 연다.\n");
  // A chunk whose heading path is gone from the note is left out: the head stands in.
  auto gone = chunk_of(old_text, "설정 파일을 연다.\n", {"안내", "옛 절"});
  auto head = layout(hit_for("guide.md", "안내", "stale"), now, {gone});
  EXPECT_FALSE(head.section_parts);
  EXPECT_TRUE(head.parts[0].content.starts_with("맨 앞에 새 줄을"));
  EXPECT_EQ(head.parts[0].byte_start, 0u);
  EXPECT_TRUE(head.prefer_whole);
}

TEST(Layout, HeadingOnlySectionWidensOverItsSubsections) {
  std::string text =
      "# 문서\n"
      "\n"
      "## 배포\n"
      "\n"
      "### 준비\n"
      "빌드를 만든다.\n"
      "### 올리기\n"
      "서버에 올린다.\n"
      "## 기타\n"
      "끝.\n";
  auto heading_chunk = chunk_of(text, "## 배포\n\n", {"문서", "배포"});
  auto l = layout(hit_for("d.md", "문서"), text, {heading_chunk});
  ASSERT_TRUE(l.section_parts);
  ASSERT_EQ(l.section_parts->size(), 1u);
  EXPECT_EQ((*l.section_parts)[0].content, "## 배포\n\n### 준비\n빌드를 만든다.\n### 올리기\n서버에 올린다.\n");
  EXPECT_EQ((*l.section_parts)[0].line_end, 8u);

  // When another match starts inside those subsections, the bare heading goes.
  auto inner = chunk_of(text, "서버에 올린다.\n", {"문서", "배포", "올리기"});
  auto both = layout(hit_for("d.md", "문서"), text, {heading_chunk, inner});
  ASSERT_EQ(both.section_parts->size(), 1u);
  EXPECT_EQ((*both.section_parts)[0].content, "### 올리기\n서버에 올린다.\n");
  ASSERT_EQ(both.parts.size(), 1u);
  EXPECT_EQ(both.parts[0].content, "서버에 올린다.\n");
}

TEST(Layout, PrefersWholeWhenShortOrMostlyMatched) {
  auto note = [](std::size_t filler_chars) {
    return "# 긴 노트\n\n## 맞은 절\n\n답이 여기 있다.\n\n## 나머지\n\n" + std::string(filler_chars, 'x') + "\n";
  };
  auto lay = [&](const std::string& text) {
    return layout(hit_for("n.md", "긴 노트"), text, {chunk_of(text, "답이 여기 있다.\n", {"긴 노트", "맞은 절"})});
  };
  std::string base = note(0);
  std::size_t fixed = text::count_chars(base);
  EXPECT_TRUE(lay(note(3000 - fixed)).prefer_whole);   // 3000 characters
  EXPECT_FALSE(lay(note(3001 - fixed)).prefer_whole);  // 3001, the match a small part
  EXPECT_TRUE(layout(hit_for("n.md", "긴 노트"), note(5000), {}).prefer_whole);  // nothing matched
}

TEST(Layout, PassagesAreAtMostThreeAndNeverNested) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += "문단 " + std::to_string(i) + " 내용.\n\n";
  std::vector<ChunkMatch> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(chunk_of(text, "문단 " + std::to_string(i) + " 내용.\n", {}));
  // A wider chunk that starts inside the first one's range adds a piece, not a passage.
  auto wide = chunk_of(text, "문단 1 내용.\n\n문단 2", {});
  wide.byte_start = chunks[0].byte_start + std::string_view("문단 ").size();
  chunks.insert(chunks.begin() + 2, wide);
  auto l = layout(hit_for("p.md", "문단들"), text, chunks);
  EXPECT_EQ(l.parts.size(), 6u);
  EXPECT_EQ(l.passage_parts, (std::vector<std::size_t>{0, 1, 3}));
  ASSERT_EQ(l.passages.size(), 3u);
  EXPECT_EQ(l.passages[1], "문단들\n문단 1 내용.");
  // A check passage reads on to the end of the matched section that holds it
  // (here the wide one), and a piece it already covers adds nothing.
  EXPECT_EQ(l.check_text, "문단들\n문단 0 내용.\n\u2026\n\n문단 1 내용.\n\n문단 2");
}

TEST(Layout, BadChunkOffsetsAreSkipped) {
  std::string text = "# 한글\n\n가나다라\n";
  ChunkMatch past{.heading_path = {"한글"}, .line_start = 3, .line_end = 3, .byte_start = 10, .byte_end = 400};
  ChunkMatch inside_char{.heading_path = {"한글"}, .line_start = 3, .line_end = 3, .byte_start = 11, .byte_end = 14};
  ChunkMatch backwards{.heading_path = {"한글"}, .line_start = 3, .line_end = 3, .byte_start = 14, .byte_end = 12};
  auto l = layout(hit_for("k.md", "한글"), text, {past, inside_char, backwards});
  ASSERT_EQ(l.parts.size(), 1u);  // only the head
  EXPECT_EQ(l.parts[0].content, "가나다라\n");
  EXPECT_FALSE(l.section_parts);
}

}  // namespace
}  // namespace knowledge_core::context
