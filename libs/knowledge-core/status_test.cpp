#include "status.h"

#include <gtest/gtest.h>

namespace knowledge_core {
namespace {

TEST(CoreStatus, FixedRecordAndJson) {
  EXPECT_EQ(status(), status());
  EXPECT_EQ(status().serialize(),
            R"({"product":"Mindloft","version":"0.1.0","stage":"B technical alpha","capabilities":{"vaultRead":true,)"
            R"("vaultWrite":true,"keywordIndex":true,"keywordSearch":true,"semanticSearch":true,"mcp":true}})");
}

}  // namespace
}  // namespace knowledge_core
