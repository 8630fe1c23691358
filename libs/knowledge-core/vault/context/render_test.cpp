#include "vault/context/render.h"

#include <gtest/gtest.h>

#include "text/budget.h"

namespace knowledge_core::context {
namespace {

TEST(Group, ThousandsSeparators) {
  struct Case {
    std::uint32_t n;
    std::string_view text;
  } cases[] = {{0, "0"}, {999, "999"}, {1000, "1,000"}, {8000, "8,000"}, {123456, "123,456"},
               {4294967295u, "4,294,967,295"}};
  for (const auto& c : cases) EXPECT_EQ(group(c.n), c.text);
}

ContextPart part(std::vector<std::string> headings, std::uint32_t from, std::uint32_t to, std::string content,
                 bool cut) {
  return ContextPart{std::move(headings), from, to, 0, 0, std::move(content), cut};
}

OmittedNote omitted(std::string path, OmitReason reason) {
  OmittedNote c;
  c.relative_path = std::move(path);
  c.reason = reason;
  return c;
}

TEST(RenderBundle, NothingFoundIsTheStatusLineAlone) {
  ContextBundle b;
  b.index_state = "ready";
  b.budget_tokens = 8000;
  b.used_tokens = 30;
  EXPECT_EQ(b.render(), "상태: 없음 · 노트 0건 · 색인 ready · 검색 keyword · 판단 없음 · 약 30/8,000 토큰\n");
}

TEST(RenderBundle, StatusLineLabels) {
  struct Case {
    ContextStatus status;
    JudgeState judge;
    ExternalState external;
    bool fallback;
    std::string_view line;
  } cases[] = {
      {ContextStatus::partial, JudgeState::used, ExternalState::used, false,
       "상태: 일부만 담음 · 노트 0건 · 색인 partial · 검색 hybrid · 판단 사용 · 외부 확인 · 약 1,234/2,000 토큰\n"},
      {ContextStatus::found, JudgeState::failed, ExternalState::sure, true,
       "상태: 찾음 · 노트 0건 · 색인 partial · 검색 hybrid (키워드로만) · 판단 실패 · 외부 확인 불필요 · 약 "
       "1,234/2,000 토큰\n"},
      {ContextStatus::none, JudgeState::unavailable, ExternalState::failed, false,
       "상태: 없음 · 노트 0건 · 색인 partial · 검색 hybrid · 판단 없음 · 외부 확인 실패 · 약 1,234/2,000 토큰\n"},
  };
  for (const auto& c : cases) {
    ContextBundle b;
    b.status = c.status;
    b.judge_state = c.judge;
    b.external_state = c.external;
    if (c.fallback) b.semantic_fallback = SemanticFallback::model_unavailable;
    b.effective_mode = SearchMode::hybrid;
    b.index_state = "partial";
    b.budget_tokens = 2000;
    b.used_tokens = 1234;
    EXPECT_EQ(b.render(), c.line);
  }
}

TEST(RenderNote, WholeNoteAndItsLineEnds) {
  ContextNote n;
  n.relative_path = "메모/a.md";
  n.representation = Representation::whole;
  n.size = SourceSize{2, 1234, 3000};
  n.parts = {part({}, 1, 2, "첫 줄\n끝 줄", false)};
  n.date = "2025-03-04";
  n.date_source = DateSource::modified;
  n.source_state = "stale";
  n.match_kinds = {"semantic"};
  EXPECT_EQ(n.render(), "── 메모/a.md · 수정 2025-03-04 · 전체 · 2줄, 1,234자 · 색인 뒤 바뀜 · 의미로만 찾음\n첫 줄\n끝 줄\n");

  n.parts[0].content = "끝에 줄바꿈\n";
  n.date_source = DateSource::title;
  n.source_state = "verified";
  n.match_kinds = {"keyword", "semantic"};
  EXPECT_EQ(n.render(), "── 메모/a.md · 2025-03-04 · 전체 · 2줄, 1,234자\n끝에 줄바꿈\n");

  n.parts[0].content = "";
  n.date.reset();
  n.source_state = "stale";
  EXPECT_EQ(n.render(), "── 메모/a.md · 전체 · 2줄, 1,234자 · 색인 뒤 바뀜\n\n");
}

TEST(RenderNote, PiecesWithHeadingsCutMarksAndOutline) {
  ContextNote head;
  head.relative_path = "긴.md";
  head.representation = Representation::head;
  head.size = SourceSize{120, 4000, 9000};
  head.parts = {part({}, 1, 3, "앞\n부분\n", true)};
  head.outline = {OutlineEntry{{"긴", "설치"}, 10, 40}, OutlineEntry{{"긴", "설정", "파일"}, 41, 120}};
  EXPECT_EQ(head.render(),
            "── 긴.md · 앞부분만 · 전체 120줄, 4,000자\n"
            "[(앞부분)] 1–3줄 (예산에 맞춰 여기까지)\n앞\n부분\n"
            "목차: 10–40 설치 · 41–120 파일\n");

  ContextNote window = head;
  window.representation = Representation::window;
  window.parts = {part({"긴", "설정"}, 50, 51, "맞은 줄", true), part({"긴", "설정", "파일"}, 60, 60, "다른 줄\n", false)};
  window.outline.clear();
  EXPECT_EQ(window.render(),
            "── 긴.md · 맞은 부분만 · 전체 120줄, 4,000자\n"
            "[긴 › 설정] 50–51줄 (예산에 맞춰 이 줄들만)\n맞은 줄\n"
            "[긴 › 설정 › 파일] 60–60줄\n다른 줄\n");

  ContextNote sections = window;
  sections.representation = Representation::sections;
  sections.parts[0].cut = false;
  sections.date = "2024-01-01";
  sections.date_source = DateSource::name;
  EXPECT_EQ(sections.render(),
            "── 긴.md · 2024-01-01 · 2개 절 · 전체 120줄, 4,000자\n"
            "[긴 › 설정] 50–51줄\n맞은 줄\n"
            "[긴 › 설정 › 파일] 60–60줄\n다른 줄\n");
}

TEST(RenderLists, EachReasonInItsList) {
  OmittedNote budget = omitted("a.md", OmitReason::budget);
  budget.date = "2025-01-01";
  budget.size = SourceSize{1200, 34567, 99999};
  budget.line_start = 10;
  budget.line_end = 20;
  budget.excerpt = "맞은 곳";
  OmittedNote limit = omitted("b.md", OmitReason::limit);
  limit.line_start = 7;
  limit.line_end = 7;  // an end that is not past the start shows the start only
  limit.excerpt = "한 줄";
  OmittedNote similar = omitted("c.md", OmitReason::similar);
  similar.line_start = 3;  // no end
  OmittedNote duplicate = omitted("d.md", OmitReason::duplicate);
  duplicate.same_as = "a.md";
  duplicate.excerpt = "줄 번호가 없으면 보이지 않음";
  OmittedNote unreadable = omitted("e.md", OmitReason::unreadable);
  std::vector<OmittedNote> cards = {unreadable, similar, budget, omitted("r1.md", OmitReason::rejected), duplicate,
                                    limit, omitted("r2.md", OmitReason::below)};
  EXPECT_EQ(render_lists(cards),
            "── 못 넣은 노트\n"
            "- a.md · 2025-01-01 · 1,200줄, 34,567자 · 10–20줄: \"맞은 곳\"\n"
            "- b.md · 7줄: \"한 줄\"\n"
            "── 비슷한 노트 (의미로만 찾음)\n"
            "- c.md · 3줄\n"
            "── 같은 내용의 노트 (다른 경로의 사본)\n"
            "- d.md · 같은 내용: a.md\n"
            "── 읽지 못한 노트\n"
            "- e.md\n"
            "── 관련 적은 노트 2건 뺌\n");
  EXPECT_EQ(render_lists({}), "");
}

TEST(RenderLists, LessRelevantNotesAreOnlyCounted) {
  std::vector<OmittedNote> cards = {omitted("r1.md", OmitReason::rejected), omitted("x.md", OmitReason::budget),
                                    omitted("r2.md", OmitReason::below), omitted("r3.md", OmitReason::rejected)};
  EXPECT_EQ(render_lists(cards), "── 못 넣은 노트\n- x.md\n── 관련 적은 노트 3건 뺌\n");
  ContextBundle b;
  b.status = ContextStatus::partial;
  b.index_state = "ready";
  b.budget_tokens = 8000;
  b.used_tokens = 50;
  b.omitted = cards;
  EXPECT_TRUE(b.render().starts_with("상태: 일부만 담음 · 노트 0건 · 목록 1건 · 색인 ready"));
  EXPECT_TRUE(b.render().ends_with("── 못 넣은 노트\n- x.md\n── 관련 적은 노트 3건 뺌\n"));
}

TEST(RenderLists, LimitedToTheSpareTokens) {
  std::vector<OmittedNote> cards;
  for (int i = 0; i < 6; ++i) cards.push_back(omitted("노트/긴 이름의 노트 " + std::to_string(i) + ".md", OmitReason::budget));
  std::string all = render_lists(cards);
  const std::uint32_t full = text::tokens(text::weigh(all));
  EXPECT_EQ(render_lists_limited(cards, full), all);

  // Spare for about three: as many as fit, then the line for the rest.
  std::string three = render_lists({cards.begin(), cards.begin() + 3}) + summary_line(3);
  std::string four = render_lists({cards.begin(), cards.begin() + 4}) + summary_line(2);
  std::uint32_t spare = text::tokens(text::weigh(three));
  ASSERT_LT(spare, text::tokens(text::weigh(four)));
  EXPECT_EQ(render_lists_limited(cards, spare), three);

  // Nothing fits: the summary alone, whatever it weighs.
  EXPECT_EQ(render_lists_limited(cards, 0), "── 목록 6건은 예산 때문에 경로를 생략함\n");
  EXPECT_EQ(render_lists_limited({}, 0), "");
}

}  // namespace
}  // namespace knowledge_core::context
