#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/markdown.h"

namespace knowledge_core::indexing::markdown {
namespace {

using Path = std::vector<std::string>;

// Byte offset where each 1-based line starts, plus the text's end.
std::vector<std::uint32_t> line_starts(std::string_view text) {
  std::vector<std::uint32_t> starts{0, 0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && i + 1 < text.size()) starts.push_back(static_cast<std::uint32_t>(i + 1));
  }
  starts.push_back(static_cast<std::uint32_t>(text.size()));
  return starts;
}

// The section over lines first..last of `text`.
Section lines(std::string_view text, Path path, std::uint32_t first, std::uint32_t last) {
  auto starts = line_starts(text);
  return {std::move(path), first, last, starts[first], starts[last + 1]};
}

TEST(FileTitle, LastComponentWithoutExtensionSeparatorsAsBlanks) {
  struct Case {
    std::string_view path;
    std::string_view title;
  } cases[] = {
      {"notes/my-first_note.md", "my first note"},
      {"a.b.md", "a.b"},
      {"README", "README"},
      {"dir.d/회의-기록.markdown", "회의 기록"},
      {"x/.hidden.md", ".hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_title(c.path), c.title);
  }
}

TEST(Outline, EmptyNoteIsOneEmptySectionTitledByItsFileName) {
  Outline o = outline("inbox/new-idea.md", "");
  EXPECT_EQ(o.title, "new idea");
  EXPECT_EQ(o.sections, (std::vector<Section>{{{}, 1, 1, 0, 0}}));
}

TEST(Outline, HeadingsNestByLevel) {
  const std::string_view text = "# A\n\n## B\ntext\n# C\n";
  Outline o = outline("x.md", text);
  EXPECT_EQ(o.title, "A");
  EXPECT_EQ(o.sections, (std::vector<Section>{
                            {{"A"}, 1, 2, 0, 5},
                            {{"A", "B"}, 3, 4, 5, 15},
                            {{"C"}, 5, 5, 15, 19},
                        }));
}

TEST(Outline, WhichLinesAreHeadings) {
  struct Case {
    std::string_view line;
    bool heading;
    std::string_view text = {};
  } cases[] = {
      {"#Title", false},
      {"####### seven", false},
      {"    # indented code", false},
      {"\\# escaped", false},
      {"# ", true, ""},
      {"#", true, ""},
      {"###### six", true, "six"},
      {"   ### three spaces", true, "three spaces"},
      {"#\ttab", true, "tab"},
      {"## Setup ##", true, "Setup"},
      {"# 회의 기록 #  ", true, "회의 기록"},
      {"# #", true, ""},
      // A closing run must stand apart, or "C#" would lose its "#".
      {"# C#", true, "C#"},
      {"## Issue #12 ##", true, "Issue #12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::string text = "intro\n" + std::string(c.line) + "\nafter\n";
    Outline o = outline("x.md", text);
    if (!c.heading) {
      EXPECT_EQ(o.sections.size(), 1u);
      continue;
    }
    ASSERT_EQ(o.sections.size(), 2u);
    EXPECT_EQ(o.sections[1].heading_path, Path{std::string(c.text)});
    EXPECT_EQ(o.sections[1].line_start, 2u);
  }
}

TEST(Outline, TitleIsTheFirstNonEmptyTopHeading) {
  EXPECT_EQ(outline("a/x-y.md", "# \n# Real\n# Later\n").title, "Real");
  EXPECT_EQ(outline("a/x-y.md", "## Only second level\n").title, "x y");
  EXPECT_EQ(outline("a/x-y.md", "\xEF\xBB\xBF# With mark\r\n").title, "With mark");
}

TEST(Outline, FrontMatterAndFencesHoldNoHeadings) {
  const std::string_view text =
      "---\n"                     // 1  front matter
      "title: ignored\n"          // 2
      "# not a heading\n"         // 3
      "---\n"                     // 4
      "\n"                        // 5
      "# 프로젝트 노트\n"         // 6
      "intro\n"                   // 7
      "## 설치\n"                 // 8
      "```bash\n"                 // 9
      "# a comment\n"             // 10
      "```\n"                     // 11
      "### 세부\n"                // 12
      "text\n"                    // 13
      "## 사용\r\n"               // 14
      "끝";                       // 15, no final newline
  Outline o = outline("notes/project.md", text);
  EXPECT_EQ(o.title, "프로젝트 노트");
  EXPECT_EQ(o.sections, (std::vector<Section>{
                            lines(text, {}, 1, 5),
                            lines(text, {"프로젝트 노트"}, 6, 7),
                            lines(text, {"프로젝트 노트", "설치"}, 8, 11),
                            lines(text, {"프로젝트 노트", "설치", "세부"}, 12, 13),
                            lines(text, {"프로젝트 노트", "사용"}, 14, 15),
                        }));
}

TEST(Outline, FrontMatterNeedsItsOwnLinesAndAClosingLine) {
  struct Case {
    std::string_view text;
    std::size_t headings;
  } cases[] = {
      {"---\n# A\n---\n# B\n", 1},               // A is front matter
      {"\xEF\xBB\xBF---  \n# A\n...\n# B\n", 1},  // byte-order mark, blanks, "..." closing
      {"---\n# A\n# B\n", 2},                    // never closed: no front matter
      {"---", 0},
      {"text\n---\n# A\n---\n", 1},              // not on the first line
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::size_t headings = 0;
    for (const Section& s : outline("x.md", c.text).sections) headings += s.heading_path.empty() ? 0 : 1;
    EXPECT_EQ(headings, c.headings);
  }
}

TEST(Outline, FenceRulesDecideWhatIsCode) {
  struct Case {
    std::string_view text;
    Path last_heading;
  } cases[] = {
      {"````\n# x\n```\n# y\n````\n# z\n", {"z"}},  // three backticks do not close four
      {"``` a`b\n# h\n", {"h"}},                   // a backtick after the run: no fence
      {"    ```\n# h\n", {"h"}},                   // indented four: plain text
      {"~~~\n# x\n~~~~ \n# after\n", {"after"}},
      {"# before\n```\n# inside\n", {"before"}},  // unclosed fence runs to the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outline("x.md", c.text).sections.back().heading_path, c.last_heading);
  }
}

}  // namespace
}  // namespace knowledge_core::indexing::markdown
