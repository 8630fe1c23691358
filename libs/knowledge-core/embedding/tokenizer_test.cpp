#include "embedding/tokenizer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "testing/model_fixtures.h"

namespace knowledge_core::embedding {
namespace {

using nlohmann::json;

json fixture_json() {
  std::ifstream in(testing::model_fixtures() / "tokenizer.json");
  return json::parse(in);
}

Tokenizer parsed(const json& j) {
  auto t = Tokenizer::parse(j.dump());
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().message);
  return *t;
}

TokenIds with_specials(const Tokenizer& t, std::string_view text) {
  auto w = t.windows(text, 1'000'000);
  EXPECT_TRUE(w.has_value());
  EXPECT_EQ(w->size(), 1u);
  return w->front();
}

struct OracleCase {
  std::string text;
  TokenIds ids;
};

std::vector<OracleCase> oracle() {
  std::ifstream in(testing::model_fixtures() / "tokenizer_cases.json");
  std::vector<OracleCase> out;
  for (const auto& c : json::parse(in)) out.push_back({c.at("text").get<std::string>(), c.at("ids").get<TokenIds>()});
  return out;
}

// The fixture's texts (Hangul, decomposed Hangul, mixed scripts, emoji,
// full-width forms, control characters, runs of blanks, 10,000 characters)
// give exactly the ids sentencepiece gave them.
TEST(Tokenizer, MatchesSentencepieceOnTheFixtureTable) {
  auto tokenizer = Tokenizer::load(testing::model_fixtures() / "tokenizer.json");
  ASSERT_TRUE(tokenizer.has_value()) << tokenizer.error().message;
  auto cases = oracle();
  ASSERT_GE(cases.size(), 10u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(with_specials(*tokenizer, c.text), c.ids);
  }
}

// The other spellings of the same components the published files use give
// the same ids: the older Metaspace form, a Sequence with WhitespaceSplit,
// RobertaProcessing in place of the template.
TEST(Tokenizer, EquivalentComponentFormsAgree) {
  json older = fixture_json();
  older["pre_tokenizer"] = {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"add_prefix_space", true}};
  json sequence = fixture_json();
  sequence["pre_tokenizer"] = {{"type", "Sequence"},
                               {"pretokenizers",
                                {{{"type", "WhitespaceSplit"}},
                                 {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"},
                                  {"split", true}}}}};
  json roberta = fixture_json();
  roberta["post_processor"] = {{"type", "RobertaProcessing"}, {"sep", {"</s>", 2}}, {"cls", {"<s>", 0}},
                               {"trim_offsets", true}, {"add_prefix_space", true}};
  for (const auto& variant : {older, sequence, roberta}) {
    Tokenizer t = parsed(variant);
    for (const auto& c : oracle()) {
      SCOPED_TRACE(c.text.substr(0, 60));
      EXPECT_EQ(with_specials(t, c.text), c.ids);
    }
  }
}

TEST(Tokenizer, NfkcAndStringReplaceNormalizers) {
  json j = fixture_json();
  j["normalizer"] = {{"type", "Sequence"},
                     {"normalizers",
                      {{{"type", "NFKC"}}, {{"type", "Replace"}, {"pattern", {{"String", "검색"}}}, {"content", "색인"}}}}};
  Tokenizer t = parsed(j);
  EXPECT_EQ(t.ids("ＡＢＣ１２３"), t.ids("ABC123"));
  EXPECT_EQ(t.ids("검색 정책"), t.ids("색인 정책"));
  EXPECT_NE(t.ids("검색 정책"), t.ids("회의 정책"));
}

TEST(Tokenizer, RefusesComponentsItDoesNotKnow) {
  struct Case {
    const char* where;
    json value;
  };
  const Case cases[] = {
      {"normalizer", {{"type", "Lowercase"}}},
      {"normalizer", {{"type", "Sequence"}, {"normalizers", {{{"type", "NFD"}}}}}},
      {"pre_tokenizer", {{"type", "ByteLevel"}}},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"prepend_scheme", "sometimes"}}},
      {"post_processor", {{"type", "BertProcessing"}}},
      {"model", {{"type", "BPE"}, {"vocab", json::object()}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", {{"a", 0.0}}}}},  // unk outside the vocabulary
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    json j = fixture_json();
    j[c.where] = c.value;
    auto t = Tokenizer::parse(j.dump());
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().code, code::semantic_unavailable);
  }
  json fallback = fixture_json();
  fallback["model"]["byte_fallback"] = true;
  EXPECT_FALSE(Tokenizer::parse(fallback.dump()).has_value());
  EXPECT_FALSE(Tokenizer::parse("{\"model\": ").has_value());
  EXPECT_FALSE(Tokenizer::parse("[]").has_value());
  json bad_map = fixture_json();
  bad_map["normalizer"]["normalizers"][0]["precompiled_charsmap"] = "AAAA";  // shorter than its own header says
  EXPECT_FALSE(Tokenizer::parse(bad_map.dump()).has_value());
  EXPECT_FALSE(Tokenizer::load(testing::model_fixtures() / "no such file.json").has_value());
}

TEST(Tokenizer, AddedTokensAreSplitOutOfTheRawText) {
  auto t = *Tokenizer::load(testing::model_fixtures() / "tokenizer.json");
  std::int64_t mask = *t.token_id("<mask>");
  EXPECT_EQ(*t.token_id("<pad>"), 1);
  EXPECT_EQ(*t.token_id("\u2581"), 4);
  EXPECT_FALSE(t.token_id("no such token").has_value());

  TokenIds expected = t.ids("색인");
  expected.push_back(2);
  TokenIds tail = t.ids("정책");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(t.ids("색인</s>정책"), expected);

  // "<mask>" takes the blanks before it (lstrip); the text after it starts
  // a new word.
  TokenIds masked = t.ids("색인");
  masked.push_back(mask);
  tail = t.ids("정책");
  masked.insert(masked.end(), tail.begin(), tail.end());
  EXPECT_EQ(t.ids("색인   <mask>정책"), masked);
}

TEST(Tokenizer, IllFormedUtf8BecomesUnknownWithoutFailing) {
  auto t = *Tokenizer::load(testing::model_fixtures() / "tokenizer.json");
  TokenIds ids = t.ids(std::string("색인 \xff\xfe 정책"));
  EXPECT_NE(std::find(ids.begin(), ids.end(), 3), ids.end());
  EXPECT_EQ(t.ids(std::string("\xc3")), (TokenIds{4, 3}));
}

TEST(Tokenizer, WindowsCutTheTextWithoutOverlap) {
  auto t = *Tokenizer::load(testing::model_fixtures() / "tokenizer.json");
  std::string text;
  for (int i = 0; i < 30; ++i) text += "노트를 자주 쓰고 서로 연결한다. ";
  TokenIds all = t.ids(text);
  ASSERT_GT(all.size(), 20u);
  const std::size_t n = all.size();

  auto exact = *t.windows(text, n + 2);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].size(), n + 2);

  auto split = *t.windows(text, n + 1);
  ASSERT_EQ(split.size(), 2u);
  EXPECT_EQ(split[0].size(), n + 1);
  EXPECT_EQ(split[1], (TokenIds{0, all.back(), 2}));

  auto many = *t.windows(text, 12);
  TokenIds joined;
  for (const auto& w : many) {
    EXPECT_LE(w.size(), 12u);
    EXPECT_EQ(w.front(), 0);
    EXPECT_EQ(w.back(), 2);
    joined.insert(joined.end(), w.begin() + 1, w.end() - 1);
  }
  EXPECT_EQ(joined, all);

  EXPECT_EQ(*t.windows("", 512), (std::vector<TokenIds>{{0, 2}}));
  EXPECT_EQ(*t.windows("   ", 512), (std::vector<TokenIds>{{0, 2}}));
  EXPECT_FALSE(t.windows(text, 2).has_value());
}

TEST(Tokenizer, PairsCutOnlyTheSecondText) {
  auto t = *Tokenizer::load(testing::model_fixtures() / "tokenizer.json");
  TokenIds a = t.ids("색인 갱신");
  TokenIds b = t.ids("파일이 추가되거나 지워지면 검색 결과도 함께 바뀐다.");
  ASSERT_GT(b.size(), 3u);

  auto whole = *t.pair("색인 갱신", "파일이 추가되거나 지워지면 검색 결과도 함께 바뀐다.", 512);
  TokenIds expected{0};
  expected.insert(expected.end(), a.begin(), a.end());
  expected.insert(expected.end(), {2, 2});
  expected.insert(expected.end(), b.begin(), b.end());
  expected.push_back(2);
  EXPECT_EQ(whole, expected);

  std::size_t limit = a.size() + 4 + 2;
  auto cut = *t.pair("색인 갱신", "파일이 추가되거나 지워지면 검색 결과도 함께 바뀐다.", limit);
  ASSERT_EQ(cut.size(), limit);
  EXPECT_EQ(cut[limit - 3], b[0]);
  EXPECT_EQ(cut[limit - 2], b[1]);

  // No room left for the second text at all.
  EXPECT_FALSE(t.pair("색인 갱신", "파일", a.size() + 4).has_value());
  EXPECT_TRUE(t.pair("색인 갱신", "", a.size() + 4).has_value());
}

}  // namespace
}  // namespace knowledge_core::embedding
