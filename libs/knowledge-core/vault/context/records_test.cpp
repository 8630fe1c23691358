#include "vault/context/records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace knowledge_core {
namespace {

ContextBundle sample() {
  ContextBundle b;
  b.vault_id = "v";
  b.query = "색인 \"갱신\"";
  b.requested_mode = SearchMode::hybrid;
  b.effective_mode = SearchMode::keyword;
  b.semantic_fallback = SemanticFallback::model_unavailable;
  b.index_state = "ready";
  b.semantic_state = "unavailable";
  b.budget_tokens = 2000;
  b.used_tokens = 345;
  b.status = ContextStatus::partial;
  b.judge_state = JudgeState::used;
  b.external_state = ExternalState::failed;
  b.external_model = "m/1";

  ContextNote n;
  n.document_id = "d";
  n.relative_path = "a.md";
  n.title = "A";
  n.revision = "r";
  n.representation = Representation::window;
  n.size = SourceSize{3, 10, 20};
  n.parts = {ContextPart{{"A", "B"}, 2, 3, 5, 9, "x\ny", true}};
  n.outline = {OutlineEntry{{"A", "C"}, 4, 5}};
  n.match_kinds = {"keyword"};
  n.source_state = "verified";
  n.tokens = 12;
  n.judge_score = 0.1f;
  n.date = "2025-01-01";
  n.date_source = DateSource::body;
  b.notes.push_back(n);

  OmittedNote c;
  c.document_id = "e";
  c.relative_path = "b.md";
  c.title = "B";
  c.reason = OmitReason::duplicate;
  c.match_kinds = {"semantic"};
  c.excerpt = "";
  c.same_as = "a.md";
  b.omitted.push_back(c);
  b.warnings = {"w"};
  return b;
}

TEST(ContextJson, KeysInOrderAndAbsentValuesAsTheRecordSays) {
  auto b = sample();
  EXPECT_EQ(
      b.serialize(),
      R"({"vaultId":"v","query":"색인 \"갱신\"","requestedMode":"hybrid","effectiveMode":"keyword",)"
      R"("semanticFallback":"model_unavailable","indexState":"ready","semanticState":"unavailable",)"
      R"("freshness":{"requested":"fast","scope":"vault","completed":false,"checkedAt":null},)"
      R"("budgetTokens":2000,"usedTokens":345,"status":"partial","judgeState":"used","externalState":"failed",)"
      R"("externalModel":"m/1","notes":[{"documentId":"d","relativePath":"a.md","title":"A","revision":"r",)"
      R"("representation":"window","size":{"lines":3,"chars":10,"bytes":20},)"
      R"("parts":[{"headingPath":["A","B"],"lineStart":2,"lineEnd":3,"byteStart":5,"byteEnd":9,"content":"x\ny",)"
      R"("cut":true}],"outline":[{"headingPath":["A","C"],"lineStart":4,"lineEnd":5}],"matchKinds":["keyword"],)"
      R"("sourceState":"verified","tokens":12,"judgeScore":0.1,"date":"2025-01-01","dateSource":"body"}],)"
      R"("omitted":[{"documentId":"e","relativePath":"b.md","title":"B","size":null,"reason":"duplicate",)"
      R"("matchKinds":["semantic"],"lineStart":null,"excerpt":"","sameAs":"a.md"}],"warnings":["w"]})");
}

TEST(ContextJson, OptionalKeysLeftOut) {
  auto b = sample();
  b.external_model.reset();
  b.semantic_fallback.reset();
  b.notes[0].judge_score.reset();
  b.notes[0].date.reset();
  b.omitted[0].same_as.reset();
  b.omitted[0].line_start = 7;
  b.omitted[0].line_end = 9;
  b.omitted[0].judge_score = -2.5f;
  b.omitted[0].date = "2024-02-29";
  auto j = b.to_json();
  EXPECT_FALSE(j.contains("externalModel"));
  EXPECT_TRUE(j["semanticFallback"].is_null());
  EXPECT_FALSE(j["notes"][0].contains("judgeScore"));
  EXPECT_FALSE(j["notes"][0].contains("date"));
  EXPECT_FALSE(j["notes"][0].contains("dateSource"));
  EXPECT_FALSE(j["omitted"][0].contains("sameAs"));
  EXPECT_EQ(json::dump(j["omitted"][0]),
            R"({"documentId":"e","relativePath":"b.md","title":"B","size":null,"reason":"duplicate",)"
            R"("matchKinds":["semantic"],"judgeScore":-2.5,"date":"2024-02-29","lineStart":7,"lineEnd":9,)"
            R"("excerpt":""})");

  // No bundle of ours ever says NaN: a score that is not a number is left out.
  b.notes[0].judge_score = std::numeric_limits<float>::quiet_NaN();
  b.omitted[0].judge_score = std::numeric_limits<float>::infinity();
  std::string text = b.serialize();
  EXPECT_EQ(text.find("judgeScore"), std::string::npos);
  EXPECT_EQ(text.find("null,\"date"), std::string::npos);
  EXPECT_EQ(b.to_json()["notes"].size(), 1u);
}

TEST(ContextJson, ScoresInTheirShortestText) {
  struct Case {
    float score;
    std::string_view text;
  } cases[] = {{0.1f, "0.1"}, {4.0f, "4.0"}, {-3.3f, "-3.3"}, {9.999999f, "9.999999"}, {1e-8f, "1e-08"}};
  for (const auto& c : cases) {
    OmittedNote o;
    o.judge_score = c.score;
    std::string text = json::dump(o.to_json());
    EXPECT_NE(text.find("\"judgeScore\":" + std::string(c.text) + ","), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace knowledge_core
