#include <gtest/gtest.h>

#include "text/markdown.h"

namespace knowledge_core::indexing::markdown {
namespace {

TEST(FenceAfter, OpensAndClosesLikeCommonMark) {
  const Fence outside{};
  const Fence ticks3{'`', 3}, ticks4{'`', 4}, tildes3{'~', 3};
  struct Case {
    Fence before;
    std::string_view line;
    Fence after;
  } cases[] = {
      {outside, "```\n", ticks3},
      {outside, "```cpp\n", ticks3},
      {outside, "   ````\n", ticks4},
      {outside, "    ```\n", outside},        // four spaces: indented text
      {outside, "``` a`b\n", outside},        // a backtick after the run
      {outside, "~~~ a`b\n", tildes3},        // tildes allow it
      {outside, "``\n", outside},
      {outside, "\n", outside},
      {ticks4, "```\n", ticks4},              // shorter run does not close
      {ticks4, "`````  \n", outside},
      {ticks3, "``` x\n", ticks3},            // text after the run
      {ticks3, "~~~\n", ticks3},              // other marker
      {tildes3, "~~~", outside},
      {ticks3, "\n", ticks3},
      {ticks3, "    ```\n", ticks3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(fence_after(c.before, c.line), c.after);
  }
}

}  // namespace
}  // namespace knowledge_core::indexing::markdown
