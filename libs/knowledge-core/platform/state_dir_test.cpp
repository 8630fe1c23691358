#include "platform/state_dir.h"

#include <gtest/gtest.h>

namespace knowledge_core::platform {
namespace {

TEST(StateDir, ChosenFromOverrideThenXdgThenHome) {
  struct Case {
    StateDirSources sources;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"/custom", "/xdg", "/home/u"}, "/custom"},
      {{"", "/xdg", "/home/u"}, "/xdg/local.mindloft.desktop"},
      {{"", "relative/xdg", "/home/u"}, "/home/u/.local/share/local.mindloft.desktop"},
      {{"", "", "/home/u"}, "/home/u/.local/share/local.mindloft.desktop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto dir = local_state_dir_from(c.sources);
    ASSERT_TRUE(dir) << dir.error();
    EXPECT_EQ(dir->string(), c.want);
  }
}

TEST(StateDir, NoHomeFolderIsAnIoError) {
  const VaultError none = vault::error("IO_ERROR", "로컬 앱 데이터 경로를 찾지 못했습니다.");
  EXPECT_EQ(local_state_dir_from({"", "", ""}).error(), none);
  EXPECT_EQ(local_state_dir_from({"", "relative", "also/relative"}).error(), none);
}

}  // namespace
}  // namespace knowledge_core::platform
