#include "retrieval/plan.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "indexing/analyzer.h"
#include "text/unicode.h"

namespace knowledge_core::retrieval {
namespace {

std::vector<std::vector<std::string>> variants_of(const QueryPlan& p) {
  std::vector<std::vector<std::string>> out;
  for (const auto& t : p.terms) out.push_back(t.variants);
  return out;
}

TEST(Plan, ValidateLimits) {
  const VaultError too_long =
      vault::error("INVALID_REQUEST", "검색어는 512자, 공백으로 나눈 32개 단어 이내로 입력하세요.");
  EXPECT_TRUE(plan::validate(""));
  EXPECT_TRUE(plan::validate(std::string(512, 'a')));
  EXPECT_EQ(plan::validate(std::string(513, 'a')).error(), too_long);
  std::string han;
  for (int i = 0; i < 512; ++i) han += "가";
  EXPECT_TRUE(plan::validate(han)) << "characters, not bytes";
  std::string words;
  for (int i = 0; i < 32; ++i) words += "w ";
  EXPECT_TRUE(plan::validate(words));
  EXPECT_EQ(plan::validate(words + "w").error(), too_long);
}

TEST(Plan, CountingWordsAreDropped) {
  struct Case {
    std::string query;
    std::vector<std::vector<std::string>> variants;
  } cases[] = {
      {"3가지 방법", {{"방법"}}},
      {"세 가지 방법", {{"방법"}}},
      {"세 단계 설정을", {{"설정을", "설정"}}},
      {"세가지 방법", {{"방법"}}},
      {"3 단계 설정", {{"단계"}, {"설정"}}},  // digits pair only with 가지
      {"3가지", {{"3가지"}}},                 // all counting: all kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto p = plan::compile(c.query);
    auto got = variants_of(p);
    // "3" is no term of its own (no morph of note): compare the words kept.
    std::erase_if(got, [](const auto& v) { return v == std::vector<std::string>{"3"}; });
    EXPECT_EQ(got, c.variants);
  }
}

TEST(Plan, VariantsStandaloneAndExactForms) {
  auto p = plan::compile("검색을");
  ASSERT_EQ(p.terms.size(), 1u);
  EXPECT_EQ(p.terms[0].variants, (std::vector<std::string>{"검색을", "검색"}));
  EXPECT_EQ(p.terms[0].exact, R"(("검색을"))") << "only variants of more than 2 characters";
  EXPECT_TRUE(p.standalone.empty());

  EXPECT_EQ(plan::compile("검색").standalone, (std::vector<Standalone>{{"검색", false}}));
  EXPECT_EQ(plan::compile("이").standalone, (std::vector<Standalone>{{"이", false}}));
  EXPECT_EQ(plan::compile("API").standalone, (std::vector<Standalone>{{"API", true}}));
  EXPECT_TRUE(plan::compile("Api").standalone.empty());
  EXPECT_EQ(variants_of(plan::compile("나를")), (std::vector<std::vector<std::string>>{{"나를"}}))
      << "a one-syllable stem is never stripped";

  auto a = plan::compile("a");
  for (const auto& t : a.terms) EXPECT_FALSE(t.exact);

  auto two = plan::compile("검색 색인");
  EXPECT_EQ(two.normalized, "검색 색인");
  EXPECT_TRUE(two.phrase_morph());
  EXPECT_EQ(two.phrase_verbatim(), "\"검색 색인\"");
}

TEST(Plan, Identifiers) {
  struct Case {
    std::string word;
    std::optional<std::string> id;
  } cases[] = {
      {"설정-api를", "설정-api"},
      {"config.yaml", std::nullopt},  // left to the technical analyzer
      {"한글", std::nullopt},
      {"(설정_v2)", "설정_v2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(plan::unicode_identifier(c.word), c.id);
  }
  auto p = plan::compile("config.yaml 설정-api를 검색");
  EXPECT_EQ(p.identifiers, (std::vector<std::string>{"config.yaml", "설정-api"}));
  EXPECT_FALSE(p.literal_identifier_query());
  EXPECT_TRUE(plan::compile("src/main.rs:12").literal_identifier_query());
  EXPECT_FALSE(p.phrase_morph()) << "no morph phrase with identifiers";
}

TEST(Plan, QuotingAndHostileText) {
  EXPECT_EQ(quote(R"(a"b)"), R"("a""b")");
  auto p = plan::compile(std::string("ab\0cd", 5));
  for (const auto& t : p.terms)
    if (t.morph) {
      EXPECT_EQ(t.morph->find('\0'), std::string::npos);
    }
  EXPECT_EQ(p.normalized, "ab cd");
}

TEST(Plan, Question) {
  EXPECT_EQ(plan::question(std::string("   "), "query"), "query");
  EXPECT_EQ(plan::question(std::nullopt, "query"), "query");
  EXPECT_EQ(plan::question(std::string("  왜 느린가?  "), "query"), "왜 느린가?");
  EXPECT_EQ(plan::question(std::string(2500, 'q'), "x").size(), 2000u);
}

TEST(Plan, HighlightsLongestFirstWithoutAdjacentRepeats) {
  auto p = plan::compile("검색어를 검색");
  ASSERT_FALSE(p.highlights.empty());
  for (std::size_t i = 1; i < p.highlights.size(); ++i) {
    EXPECT_GE(text::count_chars(p.highlights[i - 1]), text::count_chars(p.highlights[i]));
    EXPECT_NE(p.highlights[i - 1], p.highlights[i]);
  }
}

TEST(MatchRules, IdentifierIn) {
  EXPECT_TRUE(plan::identifier_in("see config.yaml!", "config.yaml"));
  EXPECT_FALSE(plan::identifier_in("myconfig.yaml", "config.yaml"));
  EXPECT_TRUE(plan::identifier_in("src/main.rs:12", "main.rs"));
  EXPECT_TRUE(plan::identifier_in("Config.YAML", "config.yaml"));
  EXPECT_TRUE(plan::identifier_in("이건 설정-API를 봐", "설정-api"));
}

// The rule as written, testing every run; identifier_in skips the runs that
// cannot hold the identifier and must answer the same.
bool identifier_in_every_run(std::string_view text, std::string_view identifier) {
  auto identifier_char = [](char32_t c) {
    return text::is_alphanumeric(c) || (c < 0x80 && std::string_view("+#@/._-:").find(static_cast<char>(c)) !=
                                                         std::string_view::npos);
  };
  std::u32string chars = text::to_utf32(text);
  for (std::size_t i = 0; i < chars.size();) {
    if (!identifier_char(chars[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < chars.size() && identifier_char(chars[end])) ++end;
    std::string run = text::to_utf8(std::u32string_view(chars).substr(i, end - i));
    i = end;
    if (auto form = plan::unicode_identifier(run)) {
      if (*form == identifier) return true;
      std::size_t p = 0;
      while (p <= form->size()) {
        std::size_t q = std::min(form->find_first_of(":/", p), form->size());
        if (std::string_view(*form).substr(p, q - p) == identifier) return true;
        p = q + 1;
      }
    } else {
      for (const auto& token : indexing::technical(run))
        if (token == identifier) return true;
    }
  }
  return false;
}

TEST(MatchRules, IdentifierInSkipsOnlyRunsThatCannotHoldIt) {
  const std::vector<std::string> identifiers = {
      "config.yaml", "main.rs", "설정-api", "index_store.cpp", "std::vector", "c++", "kb-c", "api-설정", "v1.2",
      "src/main.rs", "readme.md", "a.b", "k-값"};
  const std::vector<std::string> texts = {
      "see config.yaml!", "myconfig.yaml", "src/main.rs:12", "Config.YAML", "이건 설정-API를 봐",
      "설정-api와 API-설정을", "INDEX_STORE.CPP에서", "use std::vector<int>", "C++ and c++17", "v1.2.3 v1.2",
      "SRC/Main.RS:1", "\u212Ab-c is a Kelvin sign", "\u212A-값 and k-값을", "README.md, ReadMe.MD", "a.b.c a.b",
      "설정-apiX", "x설정-api", "", "::: ...", "main.rs/main.rs:main.rs",
      // Long texts where the identifier's places lie inside other runs,
      // after multi-byte and broken characters, and twice in one run.
      "긴 본문입니다. 설정을 바꾸고 src/MAIN.rs:12 와 myconfig.yaml 그리고 config.yaml을 봅니다.",
      "\xED\x95" "config.yaml \xE2\x84" "main.rs \xFF" "설정-api",
      "한글한글config.yaml한글 xindex_store.cpp index_store.cppx (index_store.cpp)",
      "a.b.a.b a.b-a.b std::vector::std::vector c++c++ v1.2v1.2 readme.mdreadme.md"};
  for (const auto& t : texts)
    for (const auto& id : identifiers)
      EXPECT_EQ(plan::identifier_in(t, id), identifier_in_every_run(t, id)) << t << " / " << id;
}

TEST(MatchRules, OnlyTheKelvinSignLowersIntoAsciiAlone) {
  // identifier_in looks for an ASCII identifier's letters in the run as
  // written; a character whose lower case is all ASCII would escape that.
  std::vector<char32_t> found;
  for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string lower;
    text::append_lowercase(lower, c);
    if (!lower.empty() && std::all_of(lower.begin(), lower.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
      found.push_back(c);
  }
  EXPECT_EQ(found, std::vector<char32_t>{0x212A});
}

TEST(MatchRules, StandsIn) {
  Standalone korean{"검색", false}, api{"API", true}, loose{"API", false};
  struct Case {
    const Standalone* word;
    std::string text;
    bool stands;
  } cases[] = {
      {&korean, "검색을 하다", true}, {&korean, "검색기", false}, {&korean, "재검색", false},
      {&korean, "검색.", true},      {&api, "the API, please", true}, {&api, "APIs", false},
      {&api, "api", false},          {&loose, "api", true},      {&korean, "빠른 검색", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.word->stands_in(c.text), c.stands);
  }
}

TEST(MatchRules, Names) {
  EXPECT_TRUE(plan::compile("회의록").names("주간 회의록", "weekly.md"));
  EXPECT_FALSE(plan::compile("회의록").names("주간 일정", "weekly.md"));
  QueryPlan only_key;
  only_key.identity_key = "x";
  EXPECT_FALSE(only_key.names("x", "x.md"));
}

}  // namespace
}  // namespace knowledge_core::retrieval
