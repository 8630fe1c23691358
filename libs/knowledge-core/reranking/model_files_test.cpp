#include "reranking/model_files.h"

#include <gtest/gtest.h>

#include "testing/temp.h"

namespace knowledge_core::reranking::model {
namespace {

TEST(JudgeModelStatus, AFreshStateFolderHasNoJudge) {
  testing::TempDir dir;
  EXPECT_EQ(installed(dir / "state").serialize(),
            R"({"name":"bge-reranker-v2-m3-int8","generation":"bge-reranker-v2-m3@6f5ff6529851/int8/512",)"
            R"("license":"Apache-2.0","installed":false,"downloadBytes":587809994.0})");
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));
}

}  // namespace
}  // namespace knowledge_core::reranking::model
