// The context pipeline over real vaults, with scripted judges standing in
// for the models.
#include "vault/context/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include "platform/fault.h"
#include "reranking/calibration.h"
#include "reranking/external.h"
#include "testing/hash_embedder.h"
#include "testing/http_server.h"
#include "testing/temp.h"
#include "text/budget.h"
#include "vault/context/render.h"
#include "vault/maintenance/maintenance.h"

namespace knowledge_core {
namespace {

// Scores each passage by the first marker it holds, "[점수 N]"; the
// calibration's off-topic anchors score 0, so scores arrive as written.
class ScriptedJudge : public Judge {
 public:
  std::string generation() const override { return "test-judge"; }
  Result<std::vector<float>> score(std::string_view request, const std::vector<std::string>& passages) override {
    ++calls;
    requests.emplace_back(request);
    seen.clear();
    for (const auto& p : passages)
      if (!is_anchor(p)) seen.push_back(p);
    if (fail) return std::unexpected(*fail);
    std::vector<float> out;
    for (const auto& p : passages) {
      if (is_anchor(p)) {
        out.push_back(0.0f);
        continue;
      }
      auto at = p.find("[점수 ");
      out.push_back(at == std::string::npos ? unmarked
                                            : std::stof(p.substr(at + std::string_view("[점수 ").size())));
    }
    return out;
  }

  static bool is_anchor(const std::string& p) {
    return std::ranges::find(reranking::kAnchorPassages, p) != reranking::kAnchorPassages.end();
  }

  float unmarked = 0.0f;
  int calls = 0;
  std::vector<std::string> requests;
  std::vector<std::string> seen;
  std::optional<VaultError> fail;
};

// Says no to every text that holds "[아님]".
class ScriptedCheck : public ExternalCheck {
 public:
  std::string model() const override { return "test/checker-1"; }
  Result<std::vector<bool>> check(std::string_view, const std::vector<std::string>& texts) override {
    ++calls;
    asked = texts;
    if (fail) return std::unexpected(*fail);
    std::vector<bool> out;
    for (const auto& t : texts) out.push_back(t.find("[아님]") == std::string::npos);
    return out;
  }

  int calls = 0;
  std::vector<std::string> asked;
  std::optional<VaultError> fail;
};

// Runs `action` once, between the search and the reads of the next call.
std::function<void()> g_between;
void between_search_and_reads(std::string_view point) {
  if (point == "context:searched" && g_between) std::exchange(g_between, nullptr)();
}
struct Between {
  explicit Between(std::function<void()> action) {
    g_between = std::move(action);
    platform::fault::set_hook(between_search_and_reads);
  }
  ~Between() {
    platform::fault::set_hook(nullptr);
    g_between = nullptr;
  }
};

struct ContextVault {
  testing::TempVault tv;
  testing::HashEmbedder embedder;
  VectorCache cache;

  void index() {
    auto r = tv.vault().reconcile(false);
    ASSERT_TRUE(r) << r.error();
  }
  void embed() {
    auto r = tv.vault().embed_pending(embedder.generation(),
                                      [&](const std::vector<std::string>& t) { return embedder.embed(t, false); },
                                      nullptr);
    ASSERT_TRUE(r && r->complete);
  }
  Result<ContextBundle> run(ContextRequest request, Judge* judge = nullptr, ExternalCheck* external = nullptr,
                            bool meaning = false) {
    MeaningSource source;
    if (meaning) source = MeaningSource{&embedder, &cache};
    return tv.vault().context_checked(request, source, judge, external);
  }
};

std::vector<std::string> note_paths(const ContextBundle& b) {
  std::vector<std::string> out;
  for (const auto& n : b.notes) out.push_back(n.relative_path);
  return out;
}

std::map<std::string, OmitReason> card_reasons(const ContextBundle& b) {
  std::map<std::string, OmitReason> out;
  for (const auto& c : b.omitted) out[c.relative_path] = c.reason;
  return out;
}

const OmittedNote* card_of(const ContextBundle& b, std::string_view path) {
  for (const auto& c : b.omitted)
    if (c.relative_path == path) return &c;
  return nullptr;
}

TEST(ContextPipeline, NothingFound) {
  ContextVault cv;
  cv.tv.write("a.md", "# 요리\n\n김치찌개를 끓였다.\n");
  cv.index();
  auto b = cv.run({.query = "존재하지않는낱말", .mode = SearchMode::keyword});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->status, ContextStatus::none);
  EXPECT_TRUE(b->notes.empty());
  EXPECT_TRUE(b->omitted.empty());
  EXPECT_EQ(b->used_tokens, 30u);
  EXPECT_EQ(b->budget_tokens, 8000u);
  EXPECT_EQ(b->judge_state, JudgeState::unavailable);
  EXPECT_EQ(b->external_state, ExternalState::off);
  EXPECT_FALSE(b->external_model);
  EXPECT_EQ(b->vault_id, cv.tv.vault().id());
  EXPECT_EQ(b->render(), "상태: 없음 · 노트 0건 · 색인 ready · 검색 keyword · 판단 없음 · 약 30/8,000 토큰\n");
  EXPECT_NE(b->serialize().find(R"("notes":[],"omitted":[],"warnings":[])"), std::string::npos);

  // With the external check given but nobody to ask: "sure", and its model named.
  ScriptedJudge judge;
  ScriptedCheck check;
  auto asked = cv.run({.query = "존재하지않는낱말", .mode = SearchMode::keyword}, &judge, &check);
  ASSERT_TRUE(asked) << asked.error();
  EXPECT_EQ(asked->external_state, ExternalState::sure);
  EXPECT_EQ(asked->external_model, "test/checker-1");
  EXPECT_EQ(asked->judge_state, JudgeState::used);
  EXPECT_EQ(check.calls, 0);
  EXPECT_EQ(judge.calls, 0);  // no passages, no model woken for nothing
  EXPECT_EQ(asked->render(),
            "상태: 없음 · 노트 0건 · 색인 ready · 검색 keyword · 판단 사용 · 외부 확인 불필요 · 약 30/8,000 토큰\n");
}

TEST(ContextPipeline, LimitsAndBudgetsAreClamped) {
  ContextVault cv;
  for (int i = 0; i < 25; ++i) cv.tv.write("n/" + std::to_string(i) + ".md", "# 노트 " + std::to_string(i) + "\n\n배포 이야기.\n");
  cv.index();
  struct Case {
    std::optional<std::uint32_t> limit, budget;
    std::uint32_t shown_at_most, budget_tokens;
  } cases[] = {
      {std::nullopt, std::nullopt, 5, 8000}, {0, 50, 1, 1000}, {50, 20000, 20, 10000}, {3, 2500, 3, 2500},
  };
  for (const auto& c : cases) {
    auto b = cv.run({.query = "배포", .limit = c.limit, .budget = c.budget, .mode = SearchMode::keyword});
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->budget_tokens, c.budget_tokens);
    EXPECT_EQ(b->notes.size(), c.shown_at_most);
    // Without judges the search is asked for the limit itself: the rest are
    // never found, so no "limit" cards.
    EXPECT_TRUE(b->omitted.empty());
    EXPECT_LE(b->used_tokens, b->budget_tokens);
    EXPECT_EQ(b->status, ContextStatus::found);
  }
  // With a judge the search looks further, and what is not placed is listed.
  ScriptedJudge judge;
  auto judged = cv.run({.query = "배포", .limit = 2, .mode = SearchMode::keyword}, &judge);
  ASSERT_TRUE(judged) << judged.error();
  EXPECT_EQ(judge.seen.size(), 10u);
}

TEST(ContextPipeline, DuplicatesAreReadOnce) {
  ContextVault cv;
  std::string text = "# 회의 메모\n\n배포 일정을 정했다.\n";
  cv.tv.write("a/회의 메모.md", text);
  cv.tv.write("b/회의 메모 사본.md", text);
  cv.index();
  auto b = cv.run({.query = "배포 일정", .mode = SearchMode::keyword});
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->notes.size(), 1u);
  ASSERT_EQ(b->omitted.size(), 1u);
  const auto& dup = b->omitted[0];
  EXPECT_EQ(dup.reason, OmitReason::duplicate);
  EXPECT_EQ(dup.same_as, b->notes[0].relative_path);
  EXPECT_NE(dup.relative_path, b->notes[0].relative_path);
  EXPECT_EQ(b->status, ContextStatus::found);  // a duplicate is not a loss
  EXPECT_NE(b->render().find("── 같은 내용의 노트 (다른 경로의 사본)\n- " + dup.relative_path), std::string::npos);
}

TEST(ContextPipeline, MeaningOnlyHitsBesideWordHitsAreListedAsSimilar) {
  ContextVault cv;
  cv.tv.write("a.md", "# 색인 갱신\n\n색인 갱신은 파일이 바뀔 때 한다.\n");
  cv.tv.write("b.md", "# 색인의 갱신 주기\n\n주기는 다섯 시간.\n");
  cv.tv.write("c.md", "# 2025-01-05 산책\n\n오늘은 산책을 했다.\n");
  cv.tv.write("e.md", "# 요리\n\n김치찌개를 끓였다.\n");
  cv.index();
  cv.embed();
  auto b = cv.run({.query = "색인 갱신", .limit = 10}, nullptr, nullptr, true);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->effective_mode, SearchMode::hybrid);
  auto reasons = card_reasons(*b);
  ASSERT_EQ(reasons.count("c.md"), 1u);
  EXPECT_EQ(reasons["c.md"], OmitReason::similar);
  EXPECT_EQ(reasons["e.md"], OmitReason::similar);
  const OmittedNote* similar = card_of(*b, "c.md");
  EXPECT_EQ(similar->date, "2025-01-05");  // from the title: the note was not read
  EXPECT_FALSE(similar->judge_score);
  EXPECT_FALSE(similar->line_end);
  for (const auto& n : b->notes) EXPECT_NE(n.match_kinds, std::vector<std::string>{"semantic"});

  // When every hit is by meaning, all are read and shown.
  auto meaning = cv.run({.query = "색인 갱신", .limit = 10, .mode = SearchMode::semantic}, nullptr, nullptr, true);
  ASSERT_TRUE(meaning) << meaning.error();
  EXPECT_TRUE(meaning->omitted.empty());
  EXPECT_GE(meaning->notes.size(), 4u);
  for (const auto& n : meaning->notes) {
    EXPECT_EQ(n.match_kinds, std::vector<std::string>{"semantic"});
    EXPECT_NE(n.render().find(" · 의미로만 찾음\n"), std::string::npos);
  }
}

TEST(ContextPipeline, NotesThatGoAwayAfterTheSearchBecomeCards) {
  ContextVault cv;
  cv.tv.write("a.md", "# 배포 하나\n\n배포 순서 첫째.\n");
  cv.tv.write("b.md", "# 배포 둘\n\n배포 순서 둘째.\n");
  cv.tv.write("c.md", "# 배포 셋\n\n배포 순서 셋째.\n");
  cv.index();
  Between gone([&] {
    std::filesystem::remove(cv.tv.root() / "a.md");
    cv.tv.write("b.md", "\xff\xfe not text");
  });
  auto b = cv.run({.query = "배포 순서", .mode = SearchMode::keyword});
  ASSERT_TRUE(b) << b.error();
  auto reasons = card_reasons(*b);
  EXPECT_EQ(reasons["a.md"], OmitReason::unreadable);
  EXPECT_EQ(reasons["b.md"], OmitReason::unreadable);
  EXPECT_EQ(note_paths(*b), std::vector<std::string>{"c.md"});
  EXPECT_EQ(b->status, ContextStatus::partial);
  EXPECT_NE(b->render().find("── 읽지 못한 노트\n"), std::string::npos);
}

TEST(ContextPipeline, OtherReadFailuresEndTheCall) {
  ContextVault cv;
  cv.tv.write("a.md", "# 배포\n\n배포 순서.\n");
  cv.index();
  std::optional<HeldLocks> held;
  Between busy([&] { held = cv.tv.vault().lock().value(); });
  auto b = cv.run({.query = "배포", .mode = SearchMode::keyword});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code, "BUSY");
}

TEST(ContextPipeline, ChangedNotesAreShownAsTheyAreNow) {
  ContextVault cv;
  std::string long_tail;
  for (int i = 0; i < 120; ++i) long_tail += "채움 줄 " + std::to_string(i) + "은 아무 관계가 없다.\n\n";
  cv.tv.write("guide.md", "# 안내\n\n## 설치\n\n" + long_tail + "## 설정\n\n설정 파일을 연다.\n\n## 끝\n\n" + long_tail);
  cv.index();
  // A line added at the top after indexing moves every offset.
  cv.tv.write("guide.md", "맨 앞 새 줄.\n# 안내\n\n## 설치\n\n" + long_tail + "## 설정\n\n설정 파일을 연다.\n\n## 끝\n\n" +
                              long_tail);
  auto b = cv.run({.query = "설정 파일", .budget = 1000, .mode = SearchMode::keyword});
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->notes.size(), 1u);
  const auto& n = b->notes[0];
  EXPECT_EQ(n.source_state, "stale");
  ASSERT_FALSE(n.parts.empty());
  EXPECT_EQ(n.parts[0].content.substr(0, std::string_view("## 설정").size()), "## 설정");
  EXPECT_EQ(n.representation, Representation::sections);
  EXPECT_NE(n.render().find(" · 색인 뒤 바뀜\n"), std::string::npos);
}

// Three notes the judge scores 10, 4 and 3.99, one at 4 that the external
// check turns down, and a copy of the 3.99 note.
struct JudgedVault : ContextVault {
  JudgedVault() {
    tv.write("j/알파.md", "# 알파\n\n배포 절차의 설명 [점수 4.0]\n");
    tv.write("j/베타.md", "# 베타\n\n배포 절차의 요약 [점수 10.0]\n");
    tv.write("j/감마.md", "# 감마\n\n배포 절차의 잡담 [점수 3.99]\n");
    tv.write("j/델타.md", "# 델타\n\n배포 절차의 오해 [점수 4.0] [아님]\n");
    tv.write("j/감마 사본.md", "# 감마\n\n배포 절차의 잡담 [점수 3.99]\n");
    index();
  }
};

TEST(ContextPipeline, JudgeAndExternalCheckDecideTogether) {
  JudgedVault jv;
  ScriptedJudge judge;
  ScriptedCheck check;
  auto b = jv.run({.query = "배포 절차", .intent = std::string("배포는 어떻게 하나"), .mode = SearchMode::keyword},
                  &judge, &check);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(judge.calls, 1);  // every passage in one call
  EXPECT_EQ(judge.requests, std::vector<std::string>{"배포는 어떻게 하나"});
  EXPECT_EQ(judge.seen.size(), 4u);  // the copy is never judged
  EXPECT_EQ(b->judge_state, JudgeState::used);
  EXPECT_EQ(b->external_state, ExternalState::used);
  EXPECT_EQ(b->external_model, "test/checker-1");
  // Only the notes between 4 and 10 were asked about.
  ASSERT_EQ(check.asked.size(), 2u);
  EXPECT_NE(check.asked[0].find("[점수 4.0]"), std::string::npos);
  EXPECT_NE(check.asked[1].find("[점수 4.0]"), std::string::npos);

  EXPECT_EQ(note_paths(*b), (std::vector<std::string>{"j/베타.md", "j/알파.md"}));
  EXPECT_EQ(b->notes[0].judge_score, 10.0f);
  auto reasons = card_reasons(*b);
  EXPECT_EQ(reasons["j/델타.md"], OmitReason::rejected);
  EXPECT_EQ(reasons["j/감마.md"], OmitReason::below);
  EXPECT_EQ(reasons["j/감마 사본.md"], OmitReason::below);  // a copy follows the note it copies
  EXPECT_EQ(card_of(*b, "j/델타.md")->judge_score, 4.0f);
  const OmittedNote* below = card_of(*b, "j/감마.md");
  if (!below->judge_score) below = card_of(*b, "j/감마 사본.md");  // whichever was read first
  EXPECT_EQ(below->judge_score, 3.99f);
  EXPECT_EQ(b->status, ContextStatus::found);
  EXPECT_TRUE(b->render().ends_with("── 관련 적은 노트 3건 뺌\n"));
  EXPECT_TRUE(b->render().starts_with("상태: 찾음 · 노트 2건 · 색인 ready · 검색 keyword · 판단 사용 · 외부 확인 · "));
}

TEST(ContextPipeline, JudgeFailuresFallBackWithWarnings) {
  JudgedVault jv;
  ScriptedJudge judge;
  judge.fail = vault::error("SEMANTIC_UNAVAILABLE", "판단 모델을 불러오지 못했습니다.");
  ScriptedCheck check;
  auto b = jv.run({.query = "배포 절차", .mode = SearchMode::keyword}, &judge, &check);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->judge_state, JudgeState::failed);
  EXPECT_EQ(b->warnings, std::vector<std::string>{"판단 모델을 불러오지 못했습니다."});
  // Without the judge the external check is asked about every candidate, in search order.
  EXPECT_EQ(check.asked.size(), 4u);
  EXPECT_EQ(card_reasons(*b)["j/델타.md"], OmitReason::rejected);
  EXPECT_FALSE(card_of(*b, "j/델타.md")->judge_score);
  EXPECT_EQ(b->notes.size(), 3u);

  check.fail = vault::error("EXTERNAL_UNAVAILABLE", "외부 확인 서비스에 연결하지 못했습니다.");
  auto both = jv.run({.query = "배포 절차", .mode = SearchMode::keyword}, &judge, &check);
  ASSERT_TRUE(both) << both.error();
  EXPECT_EQ(both->external_state, ExternalState::failed);
  EXPECT_EQ(both->warnings, (std::vector<std::string>{
                                "판단 모델을 불러오지 못했습니다.",
                                "외부 확인이 답하지 않아 검색 순서대로 답했습니다: 외부 확인 서비스에 연결하지 못했습니다."}));
  EXPECT_EQ(both->notes.size(), 4u);
  EXPECT_NE(both->render().find("판단 실패 · 외부 확인 실패"), std::string::npos);

  ScriptedJudge working;
  auto after_judge = jv.run({.query = "배포 절차", .mode = SearchMode::keyword}, &working, &check);
  ASSERT_TRUE(after_judge) << after_judge.error();
  EXPECT_EQ(after_judge->warnings,
            std::vector<std::string>{
                "외부 확인이 답하지 않아 판단 모델의 결정대로 답했습니다: 외부 확인 서비스에 연결하지 못했습니다."});
  auto kept = note_paths(*after_judge);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], "j/베타.md");
  std::sort(kept.begin() + 1, kept.end());
  EXPECT_EQ(kept[1], "j/델타.md");
  EXPECT_EQ(kept[2], "j/알파.md");

  // A judge that answers with the wrong number of scores is a failed judge.
  struct Short : ScriptedJudge {
    Result<std::vector<float>> score(std::string_view, const std::vector<std::string>&) override {
      return std::vector<float>{1.0f};
    }
  } short_judge;
  auto miscounted = jv.run({.query = "배포 절차", .mode = SearchMode::keyword}, &short_judge);
  ASSERT_TRUE(miscounted) << miscounted.error();
  EXPECT_EQ(miscounted->judge_state, JudgeState::failed);
  EXPECT_EQ(miscounted->notes.size(), 4u);

  // Nor is one that answers a score that is not a finite number: it never
  // reaches a card or the JSON.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
    struct Odd : ScriptedJudge {
      float bad = 0;
      Result<std::vector<float>> score(std::string_view request, const std::vector<std::string>& passages) override {
        auto scores = ScriptedJudge::score(request, passages);
        if (scores && !scores->empty()) scores->back() = bad;
        return scores;
      }
    } odd;
    odd.bad = bad;
    auto b = jv.run({.query = "배포 절차", .mode = SearchMode::keyword}, &odd);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->judge_state, JudgeState::failed);
    EXPECT_EQ(b->warnings, std::vector<std::string>{"판단 모델이 숫자가 아닌 점수를 돌려주었습니다."});
    EXPECT_EQ(b->notes.size(), 4u);
    std::string written = json::dump(b->to_json());
    EXPECT_EQ(written.find("judgeScore"), std::string::npos);
  }
}

// The external judge as the command line builds it, against a stand-in of
// the service on this machine: it says no to the passage holding "[아님]".
TEST(ContextPipeline, TheExternalJudgeOverHttp) {
  JudgedVault jv;
  testing::HttpServer server;
  server.handle("/api/v1/chat/completions", [](const testing::HttpServer::Request& r) {
    auto body = json::parse(r.body);
    std::string user = body ? (*body)["messages"][1]["content"].get<std::string>() : "";
    json::Value verdicts = json::Value::array();
    for (int i = 1;; ++i) {
      auto at = user.find("[" + std::to_string(i) + "]\n");
      if (at == std::string::npos) break;
      auto next = user.find("[" + std::to_string(i + 1) + "]\n", at);
      bool no = user.substr(at, next == std::string::npos ? std::string::npos : next - at).find("[아님]") !=
                std::string::npos;
      verdicts.push_back({{"id", i}, {"verdict", no ? "no" : "yes"}, {"score", no ? 1 : 9}});
    }
    std::string content = json::dump(json::Value{{"verdicts", verdicts}});
    return testing::HttpServer::Reply{
        .body = json::dump(json::Value{{"choices", json::Value::array({{{"message", {{"content", content}}}}})}})};
  });
  reranking::OpenRouterCheck check("sk-or-test", "qwen/qwen3.7-flash", server.url("/api/v1"),
                                   std::chrono::seconds(5));
  auto b = jv.run({.query = "배포 절차", .mode = SearchMode::keyword}, nullptr, &check);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(server.requests_for("/api/v1/chat/completions"), 1u);
  EXPECT_EQ(b->external_state, ExternalState::used);
  EXPECT_EQ(b->external_model, "qwen/qwen3.7-flash");
  EXPECT_EQ(card_reasons(*b)["j/델타.md"], OmitReason::rejected);
  EXPECT_EQ(b->notes.size(), 3u);
  EXPECT_TRUE(b->warnings.empty());

  testing::HttpServer busy;
  busy.serve("/api/v1/chat/completions", {.status = 429, .body = "{}"});
  reranking::OpenRouterCheck refused("sk-or-test", "qwen/qwen3.7-flash", busy.url("/api/v1"), std::chrono::seconds(5));
  auto fallback = jv.run({.query = "배포 절차", .mode = SearchMode::keyword}, nullptr, &refused);
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->external_state, ExternalState::failed);
  ASSERT_EQ(fallback->warnings.size(), 1u);
  EXPECT_TRUE(fallback->warnings[0].starts_with("외부 확인이 답하지 않아 검색 순서대로 답했습니다: OpenRouter"))
      << fallback->warnings[0];
  EXPECT_EQ(fallback->notes.size(), 4u);
}

TEST(ContextPipeline, ExactMatchesOnTheNameNeedNoConfirmation) {
  ContextVault cv;
  cv.tv.write("배포 절차.md", "# 배포 절차\n\n순서대로 한다 [점수 1.0]\n");
  cv.tv.write("기타.md", "# 기타\n\n배포 절차 이야기 [점수 0.5]\n");
  cv.index();
  ScriptedJudge judge;
  ScriptedCheck check;
  auto b = cv.run({.query = " 배포 절차 ", .mode = SearchMode::keyword}, &judge, &check);
  ASSERT_TRUE(b) << b.error();
  // The named note stays though the judge scored it low; the other is below.
  EXPECT_EQ(note_paths(*b), std::vector<std::string>{"배포 절차.md"});
  EXPECT_EQ(card_reasons(*b)["기타.md"], OmitReason::below);
  EXPECT_EQ(check.calls, 0);
  EXPECT_EQ(b->external_state, ExternalState::sure);
}

TEST(ContextPipeline, SeriesShowTheirNewestFirst) {
  ContextVault cv;
  cv.tv.write("w/a.md", "# Weekly 2025-01-05\n\n주간 보고 주간 보고 주간 보고.\n");
  cv.tv.write("w/b.md", "# Weekly 2025-01-12\n\n주간 보고.\n\n" + std::string(400, '.') + "\n");
  cv.index();
  auto search = cv.tv.vault().search_with({.query = "주간 보고", .mode = SearchMode::keyword}, MeaningSource{});
  ASSERT_TRUE(search);
  ASSERT_EQ(search->hits.size(), 2u);
  ASSERT_EQ(search->hits[0].relative_path, "w/a.md");  // found in this order
  auto b = cv.run({.query = "주간 보고", .mode = SearchMode::keyword});
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(note_paths(*b), (std::vector<std::string>{"w/b.md", "w/a.md"}));
  EXPECT_EQ(b->notes[0].date, "2025-01-12");
  EXPECT_EQ(b->notes[0].date_source, DateSource::title);
}

TEST(ContextPipeline, UsedTokensNeverPassTheBudget) {
  ContextVault cv;
  for (int n = 0; n < 12; ++n) {
    std::string text = "# 긴 노트 " + std::to_string(n) + "\n\n";
    for (int s = 0; s < 8; ++s) {
      text += "## 절 " + std::to_string(s) + "\n\n";
      for (int p = 0; p < 10; ++p)
        text += "문단 " + std::to_string(p) + ": 배포 절차와 " + std::string(s == n % 8 ? "색인 갱신의 답" : "다른 이야기") +
                "을 적은 꽤 긴 문장이 이어지고, 뒤에도 설명이 조금 더 붙어서 한 줄이 길어진다.\n\n";
    }
    cv.tv.write("long/" + std::to_string(n) + ".md", text);
  }
  cv.index();
  ScriptedJudge judge;
  judge.unmarked = 6.0f;
  for (std::uint32_t budget = 1000; budget <= 10000; budget += 450) {
    for (Judge* j : {static_cast<Judge*>(nullptr), static_cast<Judge*>(&judge)}) {
      SCOPED_TRACE(std::to_string(budget) + (j ? " judged" : ""));
      auto b = cv.run({.query = "배포 절차", .limit = 20, .budget = budget, .mode = SearchMode::keyword}, j);
      ASSERT_TRUE(b) << b.error();
      EXPECT_LE(b->used_tokens, b->budget_tokens);
      // The rendered text weighs what usedTokens says, the status line aside.
      std::string text = b->render();
      std::string status_line = text.substr(0, text.find('\n') + 1);
      double rest = text::weigh(text) - text::weigh(status_line);
      EXPECT_LE(text::tokens(rest), b->used_tokens - context::kStatusLineTokens);
      EXPECT_EQ(b->status, ContextStatus::partial);
    }
  }
}

TEST(ContextPipeline, AHugeNoteIsLaidOutInsideTheBudget) {
  ContextVault cv;
  // Close to the 10 MiB limit: many sections of filler, the answer deep inside.
  std::string text = "# 큰 기록\n\n";
  const std::string paragraph = "평범한 기록 문장이 이어지며 특별한 내용은 없다. the quick brown fox.\n\n";
  for (int s = 0; text.size() < 10'000'000; ++s) {
    text += "## 기록 " + std::to_string(s) + "\n\n";
    if (s == 2000) text += "회전 주기의 결론: 키는 90일마다 바꾼다.\n\n";
    for (int p = 0; p < 40; ++p) text += paragraph;
  }
  ASSERT_LE(text.size(), kNoteLimitBytes);
  cv.tv.write("huge.md", text);
  cv.index();
  auto b = cv.run({.query = "회전 주기", .budget = 2000, .mode = SearchMode::keyword});
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ(b->notes.size(), 1u);
  EXPECT_LE(b->used_tokens, 2000u);
  EXPECT_NE(b->render().find("회전 주기의 결론: 키는 90일마다 바꾼다."), std::string::npos);
  EXPECT_EQ(b->notes[0].size.bytes, text.size());
  EXPECT_EQ(b->notes[0].outline.size(), 20u);
}

}  // namespace
}  // namespace knowledge_core
