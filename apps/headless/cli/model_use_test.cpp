// search, context and index --semantic with the small generated models
// installed, run in this process with the models loaded here (a test
// program cannot be the model host; the host itself is tested with the
// built program).
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/captured_run.h"
#include "cli/model_commands.h"
#include "testing/model_fixtures.h"
#include "testing/scoped_env.h"
#include "testing/temp.h"
#include "text/json.h"

namespace mindloft::cli {
namespace {

namespace kc = knowledge_core;

// Commands of this test program that would start a model host would start
// the test program itself; every test here keeps the models in process.
const bool kModelsInProcess = [] {
  ::setenv("MLF_MODEL_HOST", "off", 0);
  return true;
}();

class ModelUse : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kModelsInProcess);
    kc::testing::install_tiny_embedder(dir / "state");
    kc::testing::install_tiny_judge(dir / "state");
    dir.write("vault/색인 정책.md", "# 색인 갱신 정책\n\n파일이 바뀌면 색인을 다시 만든다.\n");
    dir.write("vault/점심.md", "# 점심\n\n된장찌개를 먹었다.\n");
    dir.write("vault/release.md", "# Release checklist\n\nTag, build, publish the notes.\n");
  }
  std::string vault() const { return (dir / "vault").string(); }

  kc::testing::TempDir dir;
  kc::testing::ScopedEnv state_dir{"MINDLOFT_STATE_DIR", (dir / "state").string()};
  kc::testing::ScopedEnv off{"MLF_MODEL_HOST", "off"};
  ScopedModelRecords records{
      ModelRecords{kc::testing::tiny_embedder_spec().record, kc::testing::tiny_judge_spec().record}};
};

TEST_F(ModelUse, IndexSemanticThenSearchAndContextByMeaning) {
  auto sync = run_captured({"index", "sync", "--semantic", "--vault", vault(), "--json"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  auto report = kc::json::parse(sync.out);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["embedding"]["complete"], true);
  EXPECT_EQ((*report)["embedding"]["remaining"], 0);
  EXPECT_GT((*report)["embedding"]["embedded"].get<int>(), 0);
  EXPECT_EQ((*report)["status"]["semanticState"], "ready");
  EXPECT_NE(sync.err.find("의미 검색용 벡터 0/"), std::string::npos) << sync.err;

  auto text = run_captured({"index", "rebuild", "--semantic", "--vault", vault()});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("vectors: 0 new, 0 waiting\n"), std::string::npos) << text.out;

  auto semantic = run_captured({"search", "색인", "--mode", "semantic", "--vault", vault(), "--json"});
  ASSERT_EQ(semantic.status, 0) << semantic.err;
  auto hits = kc::json::parse(semantic.out);
  ASSERT_TRUE(hits);
  EXPECT_FALSE((*hits)["hits"].empty());

  auto context = run_captured({"context", "색인 갱신", "--vault", vault(), "--json"});
  ASSERT_EQ(context.status, 0) << context.err;
  auto bundle = kc::json::parse(context.out);
  ASSERT_TRUE(bundle);
  EXPECT_EQ((*bundle)["judgeState"], "used") << context.out;
}

TEST_F(ModelUse, WithoutTheModelSemanticIndexingChangesNothing) {
  auto removed = run_captured({"model", "remove"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  auto sync = run_captured({"index", "sync", "--semantic", "--vault", vault()});
  EXPECT_EQ(sync.status, 9);
  EXPECT_EQ(sync.err, "SEMANTIC_UNAVAILABLE: 의미 검색 모델이 설치되어 있지 않습니다.\n");
  auto status = run_captured({"index", "status", "--vault", vault(), "--json"});
  auto value = kc::json::parse(status.out);
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["indexedDocuments"], 0);

  // The judge alone still judges; --no-judge leaves it out.
  auto judged = run_captured({"context", "색인 갱신", "--vault", vault(), "--json"});
  ASSERT_EQ(judged.status, 0) << judged.err;
  EXPECT_EQ((*kc::json::parse(judged.out))["judgeState"], "used");
  auto unjudged = run_captured({"context", "색인 갱신", "--vault", vault(), "--json", "--no-judge"});
  EXPECT_EQ((*kc::json::parse(unjudged.out))["judgeState"], "unavailable");
}

}  // namespace
}  // namespace mindloft::cli
