// The key-word check and the trimming of note and search records.
#include "mcp/trim.h"

#include <gtest/gtest.h>

namespace mindloft::mcp {
namespace {

namespace json = knowledge_core::json;

TEST(KeyWords, CharactersAndWordsAfterTrimming) {
  struct Case {
    std::string query;
    bool accepted;
  } cases[] = {
      {std::string(32, 'a'), true},
      {std::string(33, 'a'), false},
      {"   " + std::string(32, 'a') + "\t\n ", true},
      {"one two three four five six seven", false},  // 33 characters
      {"a b c d e f g", true},
      {"a b c d e f g h", false},
      {"검색 색인 설계 회의", true},
      {std::string(10, ' '), true},
      {"", true},
      {"a\u3000b", true},  // an ideographic space separates words too
      {"가나다라마바사아자차카타파하가나다라마바사아자차카타파하가나다라마", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto checked = key_words(c.query);
    EXPECT_EQ(checked.has_value(), c.accepted);
    if (!checked) {
      EXPECT_EQ(checked.error(), knowledge_core::vault::error(
                                     "INVALID_REQUEST",
                                     "query는 32자, 단어 7개 이하여야 합니다. 핵심 단어만 넣고(보통 4개 이하), 찾고 "
                                     "싶은 내용 전체는 intent에 넣으세요."));
    }
  }
}

TEST(SlimNote, SnapshotAndExcerpt) {
  knowledge_core::DocumentSnapshot note{"v", "d", "a.md", "r", "a\nb\n", 12.5};
  EXPECT_EQ(json::dump(slim_note(note)),
            R"({"content":"a\nb\n","modifiedAt":12.5,"relativePath":"a.md","revision":"r"})");
  EXPECT_EQ(json::dump(slim_note(note, {"content", "modifiedAt"})), R"({"relativePath":"a.md","revision":"r"})");
  note.modified_at.reset();
  EXPECT_EQ(json::dump(slim_note(note, {"content"})), R"({"relativePath":"a.md","revision":"r"})");

  auto excerpt = knowledge_core::DocumentExcerpt::from_snapshot(note, 2, {}).value();
  EXPECT_EQ(json::dump(slim_note(excerpt)),
            R"({"content":"b\n","lineEnd":2,"lineStart":2,"relativePath":"a.md","revision":"r","totalLines":2})");
}

TEST(SlimSearch, DropsInternalKeysAtEveryLevel) {
  auto response = json::parse(R"({
    "hits": [{"vaultId": "v", "documentId": "d", "revision": "r", "relativePath": "a.md", "title": "A",
              "evidence": [{"chunkId": 3, "headingPath": ["A"], "lineStart": 1, "lineEnd": 2, "byteStart": 0,
                            "byteEnd": 9, "excerpt": "x", "segments": [{"text": "x", "matched": true}]}],
              "matchKinds": ["keyword"], "sourceState": "verified", "size": null}],
    "requestedMode": "hybrid", "effectiveMode": "keyword", "indexState": "ready", "semanticState": "unavailable",
    "semanticFallback": null, "lastReconciledAt": 1.0, "modelGeneration": null, "freshness": {"checked": false},
    "warnings": []})");
  ASSERT_TRUE(response);
  EXPECT_EQ(json::dump(slim_search(*response)),
            R"({"effectiveMode":"keyword","hits":[{"evidence":[{"excerpt":"x","headingPath":["A"],"lineEnd":2,)"
            R"("lineStart":1}],"matchKinds":["keyword"],"relativePath":"a.md","size":null,"sourceState":"verified",)"
            R"("title":"A"}],"indexState":"ready","semanticState":"unavailable"})");

  (*response)["semanticFallback"] = {{"reason", "model_unavailable"}};
  (*response)["warnings"] = {"w"};
  auto kept = slim_search(*response);
  EXPECT_TRUE(kept.contains("semanticFallback"));
  EXPECT_EQ(kept["warnings"], json::Value({"w"}));
}

}  // namespace
}  // namespace mindloft::mcp
