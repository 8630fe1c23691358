#include "vault/context/packing.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "text/budget.h"
#include "text/markdown.h"
#include "text/unicode.h"
#include "vault/context/render.h"

namespace knowledge_core::context {
namespace {

using retrieval::ChunkMatch;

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

// A found note: the hit's first evidence is its first chunk.
Candidate candidate(std::string path, std::string text, std::vector<ChunkMatch> chunks,
                    std::optional<float> score = std::nullopt) {
  Candidate c;
  c.hit.relative_path = path;
  c.hit.title = path;
  c.hit.document_id = "doc:" + path;
  c.hit.source_state = "verified";
  c.hit.match_kinds = {"keyword"};
  if (!chunks.empty()) {
    EvidenceRef e;
    e.heading_path = chunks[0].heading_path;
    e.line_start = chunks[0].line_start;
    e.line_end = chunks[0].line_end;
    e.excerpt = "맞은 곳";
    c.hit.evidence.push_back(e);
  }
  c.note.relative_path = path;
  c.note.document_id = "doc:" + path;
  c.note.revision = "rev";
  c.note.content = std::move(text);
  c.layout = layout(c.hit, c.note.content, chunks);
  c.judge_score = score;
  return c;
}

Candidate short_note(std::string path) {
  std::string text = "# " + path + "\n\n짧은 노트의 본문이다.\n";
  return candidate(path, text, {chunk_of(text, "짧은 노트의 본문이다.\n", {path})});
}

// Short, but whole it weighs more than its first piece does.
Candidate two_paragraphs(std::string path) {
  std::string text = "# " + path + "\n\n첫 문단이 여기에 있다.\n\n둘째 문단은 조금 더 길게 이어진다. 셋째 문장까지 간다.\n";
  return candidate(path, text, {chunk_of(text, "첫 문단이 여기에 있다.\n", {path})});
}

std::string filler(std::size_t paragraphs) {
  std::string out;
  for (std::size_t i = 0; i < paragraphs; ++i)
    out += "채움 문단 " + std::to_string(i) + "은 질문과 관계없는 이야기를 길게 늘어놓는다.\n\n";
  return out;
}

TEST(Pack, LimitStopsThePlacingAndNamesTheRest) {
  std::vector<Candidate> cs = {short_note("a.md"), short_note("b.md"), short_note("c.md")};
  auto packed = pack(cs, 1, 8000, {});
  ASSERT_EQ(packed.notes.size(), 1u);
  EXPECT_EQ(packed.notes[0].relative_path, "a.md");
  EXPECT_EQ(packed.notes[0].representation, Representation::whole);
  ASSERT_EQ(packed.omitted.size(), 2u);
  EXPECT_EQ(packed.omitted[0].relative_path, "b.md");
  EXPECT_EQ(packed.omitted[0].reason, OmitReason::limit);
  EXPECT_EQ(packed.omitted[1].reason, OmitReason::limit);
}

TEST(Pack, ANoteThatCannotFitLeavesRoomForTheNext) {
  std::string big = "# 큰 노트\n\n" + std::string(6000, 'x') + "\n";
  std::vector<Candidate> cs = {candidate("big.md", big, {chunk_of(big, std::string(6000, 'x'), {"큰 노트"})}),
                               short_note("b.md")};
  auto packed = pack(cs, 1, 1000, {});
  ASSERT_EQ(packed.notes.size(), 1u);
  EXPECT_EQ(packed.notes[0].relative_path, "b.md");
  ASSERT_EQ(packed.omitted.size(), 1u);
  EXPECT_EQ(packed.omitted[0].reason, OmitReason::budget);
  EXPECT_EQ(packed.omitted[0].line_start, 3u);
  EXPECT_EQ(packed.omitted[0].line_end, 3u);
}

TEST(Pack, TheTotalIsThirtyPlusTheNotesWithoutCards) {
  Candidate c = two_paragraphs("a.md");
  std::uint32_t whole = assembled(c, {c.layout.whole}).tokens;
  ASSERT_GT(whole, assembled(c, {c.layout.parts[0]}).tokens);
  auto fits = pack({c}, 5, kStatusLineTokens + whole, {});
  ASSERT_EQ(fits.notes.size(), 1u);
  EXPECT_EQ(fits.notes[0].representation, Representation::whole);
  auto short_by_one = pack({c}, 5, kStatusLineTokens + whole - 1, {});
  ASSERT_EQ(short_by_one.notes.size(), 1u);
  EXPECT_NE(short_by_one.notes[0].representation, Representation::whole);
}

TEST(Pack, ShortNotesWholeUpTo3000Characters) {
  auto note_of = [](std::size_t chars) {
    std::string head = "# 노트\n\n## 맞은 절\n\n답이 여기 있다.\n\n## 나머지\n\n";
    std::string text = head + std::string(chars - text::count_chars(head) - 1, 'y') + "\n";
    return candidate("n.md", text, {chunk_of(text, "답이 여기 있다.\n", {"노트", "맞은 절"})});
  };
  auto at_3000 = pack({note_of(3000)}, 5, 10000, {});
  EXPECT_EQ(at_3000.notes[0].representation, Representation::whole);
  auto at_3001 = pack({note_of(3001)}, 5, 10000, {});
  EXPECT_NE(at_3001.notes[0].representation, Representation::whole);
  // The matched section is shown whole, the rest named in the outline.
  EXPECT_EQ(at_3001.notes[0].parts.front().content, "## 맞은 절\n\n답이 여기 있다.\n\n");
  EXPECT_EQ(at_3001.notes[0].outline.size(), 2u);  // the title's section and "나머지"
}

TEST(Pack, TheSummaryLineStandsInForHeavyLists) {
  std::vector<OmittedNote> cards;
  for (int i = 0; i < 200; ++i) {
    OmittedNote c;
    c.relative_path = "아주/깊은/폴더/안의/아주 긴 이름을 가진 노트 " + std::to_string(i) + ".md";
    c.reason = OmitReason::similar;
    cards.push_back(c);
  }
  ASSERT_GT(text::tokens(text::weigh(render_lists(cards))), 1000u);
  auto packed = pack({short_note("a.md")}, 5, 1000, cards);
  ASSERT_EQ(packed.notes.size(), 1u);
  EXPECT_EQ(packed.notes[0].representation, Representation::whole);
}

constexpr std::string_view kAnswer =
    "## 답\n"
    "\n"
    "첫 문단은 배경을 말한다.\n"
    "\n"
    "```\n"
    "코드 한 줄\n"
    "\n"
    "빈 줄 뒤의 코드\n"
    "```\n"
    "\n"
    "둘째 문단 A 줄.\n"
    "둘째 문단 B 줄.\n"
    "\n"
    "셋째 문단의 맞은 줄.\n"
    "\n"
    "넷째 문단.\n";

// The line (1-based) of the note's text that holds byte `at`.
std::uint32_t line_at(std::string_view text, std::uint32_t at) {
  return 1 + static_cast<std::uint32_t>(std::count(text.begin(), text.begin() + at, '\n'));
}

TEST(Pack, WindowsStayInTheirSectionAndStartAtAParagraph) {
  std::string text = "# 긴 노트\n\n## 앞\n\n" + filler(70) + std::string(kAnswer) + "## 뒤\n\n" + filler(40);
  const std::uint32_t answer_start = static_cast<std::uint32_t>(text.find("## 답"));
  const std::uint32_t answer_end = static_cast<std::uint32_t>(text.find("## 뒤"));
  const std::uint32_t paragraph_a = static_cast<std::uint32_t>(text.find("둘째 문단 A"));
  Candidate c = candidate("long.md", text, {chunk_of(text, "셋째 문단의 맞은 줄.\n", {"긴 노트", "답"})});
  ASSERT_FALSE(c.layout.prefer_whole);

  // Fence state before every line of the note.
  std::vector<bool> fenced_before{false};
  indexing::markdown::Fence fence;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
    fence = indexing::markdown::fence_after(fence, std::string_view(text).substr(at, end - at));
    fenced_before.push_back(fence.open());
    at = end;
  }

  bool grew_back_to_a = false;
  for (std::uint32_t budget = 100; budget <= 1200; budget += 3) {
    SCOPED_TRACE(budget);
    auto packed = pack({c}, 5, budget, {});
    if (packed.notes.empty()) continue;
    const ContextNote& n = packed.notes[0];
    std::uint32_t used = kStatusLineTokens + n.tokens;
    EXPECT_LE(used, budget);
    for (const auto& p : n.parts) {
      EXPECT_GE(p.byte_start, answer_start);
      EXPECT_LE(p.byte_end, answer_end);  // never past the section's end
      EXPECT_FALSE(fenced_before[line_at(text, p.byte_start) - 1]) << p.content;  // never from inside code
      EXPECT_TRUE(p.byte_start == 0 || text[p.byte_start - 1] == '\n');
    }
    if (n.parts.size() == 1 && n.parts[0].byte_start == paragraph_a && n.parts[0].byte_end == answer_end) {
      grew_back_to_a = true;
      EXPECT_EQ(n.representation, Representation::window);
    }
  }
  EXPECT_TRUE(grew_back_to_a);
}

TEST(Pack, JudgedPassagesComeBeforeOtherNotesGrow) {
  std::string text = "# 판단\n\n" + filler(60) + "## 하나\n\n첫째 답.\n\n" + filler(20) + "## 둘\n\n둘째 답.\n\n" + filler(20);
  auto chunks = std::vector<ChunkMatch>{chunk_of(text, "첫째 답.\n", {"판단", "하나"}),
                                        chunk_of(text, "둘째 답.\n", {"판단", "둘"})};
  Candidate judged = candidate("j.md", text, chunks, 7.5f);
  Candidate other = two_paragraphs("b.md");
  std::uint32_t two_pieces = assembled(judged, judged.layout.parts).tokens;
  std::uint32_t other_whole = assembled(other, {other.layout.whole}).tokens;
  // Room for the judged note's second passage or the other note whole, not both.
  auto packed = pack({judged, other}, 5, kStatusLineTokens + two_pieces + other_whole - 1, {});
  ASSERT_EQ(packed.notes.size(), 2u);
  EXPECT_EQ(packed.notes[0].parts.size(), 2u);
  EXPECT_EQ(packed.notes[0].parts[1].content, "둘째 답.\n");
  EXPECT_NE(packed.notes[1].representation, Representation::whole);
}

TEST(Assembled, MergesOverlapsAndNamesTheSectionsLeftOut) {
  std::string text = "# 목차 많은 노트\n\n";
  for (int i = 0; i < 60; ++i) text += "## 절 " + std::to_string(i) + "\n\n내용 " + std::to_string(i) + ".\n\n";
  Candidate c = candidate("m.md", text, {chunk_of(text, "내용 30.\n", {"목차 많은 노트", "절 30"})});
  const auto& lines = c.layout.lines;
  auto at = [&](std::string_view s) { return static_cast<std::uint32_t>(text.find(s)); };
  auto piece = [&](std::uint32_t from, std::uint32_t to) { return source_part(text, lines, from, to, {"x"}, true); };

  // Overlapping pieces merge; touching ones stay apart.
  auto n = assembled(c, {piece(at("내용 31."), at("## 절 32")), piece(at("내용 30."), at("내용 31.") + 3),
                         piece(at("## 절 32"), at("## 절 33"))});
  ASSERT_EQ(n.parts.size(), 2u);
  EXPECT_EQ(n.parts[0].content, "내용 30.\n\n## 절 31\n\n내용 31.\n\n");
  EXPECT_TRUE(n.parts[0].cut);
  EXPECT_EQ(n.parts[1].content, "## 절 32\n\n내용 32.\n\n");
  EXPECT_FALSE(n.parts[1].cut);  // exactly an outline section
  EXPECT_EQ(n.representation, Representation::window);

  // Twenty outline entries at most, starting ten before the focus (line 125).
  ASSERT_EQ(n.outline.size(), 20u);
  EXPECT_EQ(n.outline.front().heading_path.back(), "절 21");
  EXPECT_EQ(n.outline[9].heading_path.back(), "절 30");  // not shown whole: the piece starts past its heading
  EXPECT_EQ(n.outline[10].heading_path.back(), "절 33");
  EXPECT_EQ(n.outline.back().heading_path.back(), "절 42");

  auto whole = assembled(c, {c.layout.whole});
  EXPECT_EQ(whole.representation, Representation::whole);
  EXPECT_TRUE(whole.outline.empty());
  EXPECT_FALSE(whole.parts[0].cut);
  EXPECT_EQ(whole.size.lines, 242u);
  EXPECT_EQ(whole.size.bytes, text.size());
}

TEST(Card, ExcerptAndMatchedEnd) {
  std::string text = "# 문서\n\n## 배포\n\n### 준비\n빌드.\n### 올리기\n올린다.\n## 기타\n끝.\n";
  Candidate c = candidate("d.md", text, {chunk_of(text, "## 배포\n\n", {"문서", "배포"})});
  // The matched heading-only section reaches over its subsections.
  EXPECT_EQ(matched_end(c.layout, c.hit), 8u);

  c.hit.evidence[0].excerpt = "  여러\n\t줄에   걸친 \u3000 " + std::string(100, 'e') + "  ";
  auto card_made = card(c.hit, OmitReason::budget, 5.5f, "2025-01-01", 8);
  EXPECT_EQ(card_made.excerpt, "여러 줄에 걸친 " + std::string(71, 'e') + "\u2026");
  EXPECT_EQ(card_made.line_start, 3u);
  EXPECT_EQ(card_made.line_end, 8u);
  EXPECT_EQ(card_made.judge_score, 5.5f);

  SearchHit bare = c.hit;
  bare.evidence.clear();
  auto no_evidence = card(bare, OmitReason::similar, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(no_evidence.line_start, std::nullopt);
  EXPECT_EQ(no_evidence.excerpt, "");
  EXPECT_EQ(matched_end(c.layout, bare), std::nullopt);
}

}  // namespace
}  // namespace knowledge_core::context
