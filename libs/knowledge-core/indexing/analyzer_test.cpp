#include "indexing/analyzer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "indexing/segmenter.h"
#include "testing/temp.h"

namespace knowledge_core::indexing {
namespace {

// Every Korean expectation below needs the real dictionary; without it they
// would all fail for one reason, so say that reason once.
class KoreanAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = Segmenter::shared_status();
    ASSERT_TRUE(ready) << ready.error().text();
  }
};

TEST_F(KoreanAnalysis, SentencesKeepTheirMorphemesWithoutParticlesOrEndings) {
  struct Case {
    std::string_view text;
    std::string_view lexical;
  } cases[] = {
      // Compounds come apart into the parts of their dictionary entry.
      {"형태소 분석기를 사용했습니다.", "형태 소 분석 기 사용"},
      {"가락국수를 먹었다", "가락 국수 먹"},
      {"서울특별시에 갔었어요", "서울 특별 시 가"},
      // Inflected forms give their stems; particles and endings vanish.
      {"오늘은 비가 와서 집에서 책을 읽었다", "오늘 비 오 집 책 읽"},
      {"데이터베이스 서버에 접속하지 못했어요", "데이터 베이스 서버 접속 못하"},
      // Latin words and numbers inside Korean text, lower-cased.
      {"검색엔진과 GitHub 연동 2024년", "검색 엔진 github 연동 2024 년"},
      {"React 컴포넌트의 상태 관리", "react 컴포넌트 상태 관리"},
      // Code: the analyser sees only its words; symbols are dropped.
      {"C++ 코드는 src/main.rs:12 에 있다", "c 코드 src main rs 12 있"},
      {"@scope/name 패키지를 설치하세요", "scope name 패키지 설치"},
      // Lines are segmented one by one; "\r\n" endings are fine.
      {"첫째 줄\r\n둘째 줄\n", "첫째 줄 둘째 줄"},
      // Decomposed Hangul is composed first.
      {"\u1112\u1161\u11AB\u1100\u116E\u11A8\u110B\u1165", "한국 어"},
      {"!!! ... ???", ""},
      {"\n\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(lexical(c.text), c.lexical);
    std::string joined;
    for (const std::string& m : morphemes(c.text)) joined += (joined.empty() ? "" : " ") + m;
    EXPECT_EQ(joined, c.lexical);
  }
}

TEST_F(KoreanAnalysis, ContentFlagsFollowTheTag) {
  using M = Morpheme;
  struct Case {
    std::string_view text;
    std::vector<Morpheme> morphemes;
  } cases[] = {
      // Pronoun and verb stem are kept but carry no content; the noun does.
      {"저는 학교에 갑니다", {M{"저", false}, M{"학교", true}, M{"가", false}}},
      // Counters (NNBC) and determiners (MM) are not content.
      {"세 개의 사과와 두 권의 책",
       {M{"세", false}, M{"개", false}, M{"사과", true}, M{"두", false}, M{"권", false}, M{"책", true}}},
      // Numbers (SN) and foreign words (SL) are.
      {"1,234원 Notion", {M{"1", true}, M{"234", true}, M{"원", false}, M{"notion", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(analyze(c.text), c.morphemes);
  }
}

// The two lower-casing rules differ only where the context of a letter
// matters: a token is lower-cased whole, an identity key letter by letter.
TEST_F(KoreanAnalysis, TokensAreLowerCasedWholeWhileIdentityGoesByCharacter) {
  EXPECT_EQ(lexical("ΟΔΟΣ"), "οδος");    // final sigma at the end of the token
  EXPECT_EQ(identity("ΟΔΟΣ"), "οδοσ");   // every sigma on its own is medial
  EXPECT_EQ(lexical("İstanbul Straße"), "i̇stanbul straße");
  EXPECT_EQ(identity("İstanbul Straße"), "i̇stanbul straße");
}

// One dictionary, many threads: each call must parse on its own lattice.
TEST_F(KoreanAnalysis, ThreadsAnalysingAtOnceAgreeWithOneThread) {
  const std::vector<std::string> texts = {
      "형태소 분석기를 사용했습니다.", "검색엔진과 GitHub 연동 2024년", "오늘은 비가 와서 집에서 책을 읽었다",
      "C++ 코드는 src/main.rs:12 에 있다", std::string(3000, '=') + " 마지막 줄",
  };
  std::vector<std::string> expected;
  for (const std::string& t : texts) expected.push_back(lexical(t));

  std::atomic<int> mismatches = 0;
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 40; ++round) {
        std::size_t i = static_cast<std::size_t>(k + round) % texts.size();
        if (lexical(texts[i]) != expected[i]) ++mismatches;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

// MeCab rescans long runs of one character class from every position and
// gives up on lines of a few MiB; neither may stall indexing or lose text.
TEST_F(KoreanAnalysis, HugeLinesAndRunsStayCheapAndKeepTheirWords) {
  std::string separator(200000, '=');
  separator += " 검색";
  EXPECT_EQ(lexical(separator), "검색");

  std::string prose;
  while (prose.size() < 5 * 1024 * 1024) prose += "검색 엔진 ";
  prose += "마지막";
  std::vector<std::string> words = morphemes(prose);
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(words.front(), "검색");
  EXPECT_EQ(words.back(), "마지막");
}

TEST(Verbatim, DropsOnlyLeadingByteOrderMarksAndComposes) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"\uFEFF\uFEFFTitle", "Title"},
      {"a\uFEFFb", "a\uFEFFb"},
      {"Mixed CASE,  punctuation!\n", "Mixed CASE,  punctuation!\n"},
      {"e\u0301", "\u00E9"},
      {"\uFEFF\u1112\u1161\u11AB", "한"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(verbatim(c.text), c.expected);
  }
}

TEST(Identity, FoldsCaseSeparatorsAndWhiteSpace) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {"", ""},
      {"My-Note_Title", "my note title"},
      {"my note  title", "my note title"},
      {"  A--b  ", "a b"},
      {"\t회의\u3000기록\n", "회의 기록"},  // Unicode white space, ideographic space included
      {"Build & Deploy", "build & deploy"},
      {"___", ""},
      {"Cafe\u0301", "café"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(identity(c.text), c.expected);
  }
}

TEST(Technical, FindsIdentifiersPathsAndTheirPieces) {
  using Terms = std::vector<std::string>;
  struct Case {
    std::string_view text;
    Terms terms;
  } cases[] = {
      {"See src/main.rs:12 now", {"src/main.rs:12", "src", "main.rs", "12"}},
      {"Use G++ and --dry-run", {"g++", "dry-run"}},
      {"docs/api/beta:run", {"docs/api/beta:run", "docs", "api", "beta", "run"}},
      {"Hello World 2024", {}},
      {"a/b/c", {"a/b/c", "a", "b", "c"}},
      {"foo.bar", {"foo.bar"}},
      {".gitignore", {".gitignore"}},
      {"e.g.", {"e.g"}},
      {"C++와 C#을 쓴다", {"c++", "c#"}},
      {"npm i @scope/name", {"@scope/name", "@scope", "name"}},
      {"#tag #123", {}},  // the leading "#" goes, leaving a plain word
      {"mail me@example.com.", {"me@example.com"}},
      {"v2.4.1 ~/notes/today.md", {"v2.4.1", "notes/today.md", "notes", "today.md"}},
      {"x -- :: //", {}},
      {"https://example.com/a?q=1",
       {"https://example.com/a", "https", "example.com", "a"}},
      {"std::vector<int>", {"std::vector", "std", "vector"}},
      {"a.b a.b", {"a.b", "a.b"}},  // repeats are kept
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(technical(c.text), c.terms);
  }
}

TEST(Segmenter, ReportsAMissingDictionaryAndLoadsFromAFolderWithBlanks) {
  testing::TempDir dir;
  auto missing = Segmenter::load(dir / "nothing here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, code::internal);
  EXPECT_NE(missing.error().message.find("nothing here"), std::string::npos);

  // An installed program may well live under a folder name with a blank.
  const std::filesystem::path source = MINDLOFT_DEPS_DIR "/mecab-ko-dic";
  if (!std::filesystem::exists(source / "sys.dic")) GTEST_SKIP() << "no dictionary in " << source;
  std::filesystem::path copy = dir / "Mindloft App/mecab-ko-dic";
  std::filesystem::create_directories(copy);
  for (const auto& entry : std::filesystem::directory_iterator(source)) {
    std::filesystem::create_symlink(entry.path(), copy / entry.path().filename());
  }
  auto loaded = Segmenter::load(copy);
  ASSERT_TRUE(loaded) << loaded.error().text();
  Segmenter::Session session(*loaded);
  std::vector<Segmenter::Token> tokens;
  ASSERT_TRUE(session.segment("검색을", tokens));
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0].surface, "검색");
  EXPECT_TRUE(tokens[0].features.starts_with("NNG,"));
}

TEST(Segmenter, LooksBesideTheProgramThenInTheBuildThenWhereTheEnvironmentSays) {
  ::setenv("MINDLOFT_MECAB_DIC", "/opt/dic", 1);
  std::vector<std::filesystem::path> folders = Segmenter::dictionary_folders();
  ::unsetenv("MINDLOFT_MECAB_DIC");
  ASSERT_GE(folders.size(), 3u);
#ifdef __linux__
  std::filesystem::path program_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  EXPECT_EQ(folders.front(), program_dir.parent_path() / "share/mindloft/mecab-ko-dic");
#endif
  EXPECT_EQ(folders[folders.size() - 2], std::filesystem::path(MINDLOFT_DEPS_DIR "/mecab-ko-dic"));
  EXPECT_EQ(folders.back(), "/opt/dic");
}

}  // namespace
}  // namespace knowledge_core::indexing
