#include "indexing/prepare.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "indexing/analyzer.h"
#include "indexing/segmenter.h"

namespace knowledge_core::indexing {
namespace {

const std::string kHash(64, 'a');

class Prepare : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ready = Segmenter::shared_status();
    ASSERT_TRUE(ready) << ready.error().text();
  }
};

TEST_F(Prepare, NoteFieldsComeFromTitleAndPath) {
  PreparedNote note = prepare("ops/build-deploy.md", "# Build & Deploy\n\n배포 절차.\n", kHash);
  EXPECT_EQ(note.hash, kHash);
  EXPECT_EQ(note.title, "Build & Deploy");
  EXPECT_EQ(note.title_key, "build & deploy");
  EXPECT_EQ(note.name_key, "build deploy");
  EXPECT_EQ(note.morph_title, "build deploy");
  EXPECT_EQ(note.morph_path, "ops build deploy md");
  EXPECT_EQ(note.exact_title, "Build & Deploy");
  EXPECT_EQ(note.exact_path, "ops/build-deploy.md");
  EXPECT_EQ(note.terms, (std::vector<Term>{{"build-deploy.md", TermField::title_or_path},
                                           {"ops", TermField::title_or_path},
                                           {"ops/build-deploy.md", TermField::title_or_path}}));
}

TEST_F(Prepare, TermsAreSortedAndKeptOncePerField) {
  // Three times in the body, once in the path: one entry for each field.
  PreparedNote note = prepare("docs/api.md", "api.md api.md\n본문의 api.md\n", kHash);
  EXPECT_EQ(note.terms, (std::vector<Term>{{"api.md", TermField::title_or_path},
                                           {"api.md", TermField::body},
                                           {"docs", TermField::title_or_path},
                                           {"docs/api.md", TermField::title_or_path}}));
}

TEST_F(Prepare, EmptyNoteIsOneEmptyChunkTitledByItsFileName) {
  PreparedNote note = prepare("inbox/new-idea.md", "", kHash);
  EXPECT_EQ(note.title, "new idea");
  EXPECT_EQ(note.title_key, "new idea");
  EXPECT_EQ(note.chunks, (std::vector<PreparedChunk>{{"[]", "", "", "", 1, 1, 0, 0}}));
  for (const Term& t : note.terms) EXPECT_EQ(t.field, TermField::title_or_path);
}

TEST_F(Prepare, ChunksCarryTheirHeadingsAsJsonAndAnalysedText) {
  const std::string_view text =
      "\xEF\xBB\xBF---\n"
      "tags: [검색]\n"
      "---\n"
      "# 설치 안내\n"
      "패키지를 설치합니다.\n"
      "## Build \"fast\" \\ now\n"
      "```bash\n"
      "# not a heading\n"
      "make -j8 src/main.rs:12\n"
      "```\n";
  PreparedNote note = prepare("guide/setup.md", text, kHash);
  EXPECT_EQ(note.title, "설치 안내");

  ASSERT_EQ(note.chunks.size(), 3u);
  EXPECT_EQ(note.chunks[0].heading_path, "[]");
  EXPECT_EQ(note.chunks[0].morph_headings, "");
  EXPECT_EQ(note.chunks[1].heading_path, "[\"설치 안내\"]");
  EXPECT_EQ(note.chunks[1].morph_headings, "설치 안내");
  EXPECT_EQ(note.chunks[2].heading_path, R"(["설치 안내","Build \"fast\" \\ now"])");
  EXPECT_EQ(note.chunks[2].morph_headings, lexical("설치 안내\nBuild \"fast\" \\ now"));
  EXPECT_EQ(note.chunks[1].morph_body, "설치 안내 패키지 설치");

  std::uint32_t at = 0;
  for (const PreparedChunk& chunk : note.chunks) {
    SCOPED_TRACE(chunk.heading_path);
    EXPECT_EQ(chunk.byte_start, at);
    std::string_view body = text.substr(chunk.byte_start, chunk.byte_end - chunk.byte_start);
    EXPECT_EQ(chunk.exact_body, verbatim(body));
    EXPECT_EQ(chunk.morph_body, lexical(body));
    at = chunk.byte_end;
  }
  EXPECT_EQ(at, text.size());
  EXPECT_EQ(note.chunks[0].exact_body, "---\ntags: [검색]\n---\n");  // the mark is gone
  EXPECT_EQ(note.chunks[2].line_start, 6u);
  EXPECT_EQ(note.chunks[2].line_end, 10u);

  EXPECT_TRUE(std::ranges::is_sorted(note.terms));
  EXPECT_NE(std::ranges::find(note.terms, Term{"src/main.rs:12", TermField::body}), note.terms.end());
}

}  // namespace
}  // namespace knowledge_core::indexing
