// The guidance texts are quoted word for word by several readers; their byte
// lengths are fixed, so a slipped character anywhere shows up here.
#include "agents/guidance.h"

#include <gtest/gtest.h>

namespace knowledge_core::agents {
namespace {

TEST(Guidance, TextsHaveTheirFixedLengths) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t bytes;
  } cases[] = {
      {"query", kQueryGuide, 438},
      {"note", kNoteGuide, 1402},
      {"content", kContentGuide, 578},
      {"file name", kFilenameGuide, 62},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text.size(), c.bytes);
    EXPECT_NE(c.text.back(), ' ');
  }
}

}  // namespace
}  // namespace knowledge_core::agents
