// Search by meaning from the command line, with the small generated
// embedding model installed into a temporary state folder and loaded in
// this process.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/captured_run.h"
#include "cli/model_commands.h"
#include "testing/model_fixtures.h"
#include "testing/scoped_env.h"
#include "testing/temp.h"
#include "text/json.h"

namespace mindloft::cli {
namespace {

namespace kc = knowledge_core;
namespace fs = std::filesystem;

const std::string kVault = MINDLOFT_SOURCE_DIR "/examples/vault";

struct TinyModelState {
  kc::testing::TempDir dir;
  kc::testing::ScopedEnv state{"MINDLOFT_STATE_DIR", (dir / "state").string()};
  kc::testing::ScopedEnv host{"MLF_MODEL_HOST", "off"};
  ScopedModelRecords records{
      ModelRecords{kc::testing::tiny_embedder_spec().record, kc::testing::tiny_judge_spec().record}};

  void install() { kc::testing::install_tiny_embedder(dir / "state"); }
};

TEST(SemanticCommands, IndexSyncComputesVectorsAndSearchFindsSimilarNotes) {
  TinyModelState s;
  s.install();

  auto sync = run_captured({"index", "sync", "--vault", kVault, "--semantic"});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(sync.out.find("semantic ready"), std::string::npos) << sync.out;
  EXPECT_NE(sync.out.find(", 0 waiting\n"), std::string::npos) << sync.out;
  EXPECT_TRUE(sync.err.starts_with("의미 검색용 벡터 ")) << sync.err;

  auto semantic = run_captured({"search", "--vault", kVault, "색인 갱신", "--mode", "semantic", "--freshness", "fast"});
  ASSERT_EQ(semantic.status, 0) << semantic.err;
  EXPECT_NE(semantic.out.find(" (비슷한 노트)\n"), std::string::npos) << semantic.out;

  auto hybrid = run_captured({"--json", "search", "--vault", kVault, "형태소 분석", "--mode", "hybrid", "--freshness",
                              "fast"});
  ASSERT_EQ(hybrid.status, 0) << hybrid.err;
  auto value = kc::json::parse(hybrid.out);
  ASSERT_TRUE(value.has_value());
  EXPECT_FALSE((*value)["hits"].empty());
  EXPECT_EQ(hybrid.out.find("키워드로만"), std::string::npos) << hybrid.out;

  // A second sync has nothing new to embed; its JSON carries the pass.
  auto again = run_captured({"--json", "index", "sync", "--vault", kVault, "--semantic"});
  ASSERT_EQ(again.status, 0) << again.err;
  auto report = kc::json::parse(again.out);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ((*report)["embedding"]["embedded"], 0);
  EXPECT_EQ((*report)["embedding"]["complete"], true);
  EXPECT_EQ((*report)["status"]["semanticState"], "ready");
}

TEST(SemanticCommands, WithoutTheModelIndexSemanticFailsBeforeReconciling) {
  TinyModelState s;
  auto sync = run_captured({"index", "sync", "--vault", kVault, "--semantic"});
  EXPECT_EQ(sync.status, 9);
  EXPECT_EQ(sync.err, "SEMANTIC_UNAVAILABLE: 의미 검색 모델이 설치되어 있지 않습니다.\n");
  auto status = run_captured({"--json", "index", "status", "--vault", kVault});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ((*kc::json::parse(status.out))["lastReconciledAt"], nullptr);

  auto semantic = run_captured({"search", "--vault", kVault, "색인", "--mode", "semantic"});
  EXPECT_EQ(semantic.status, 9) << semantic.out;
}

}  // namespace
}  // namespace mindloft::cli
