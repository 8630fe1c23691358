// The `model` commands in this process: the progress line, and a whole
// install from a loopback hub (records of small generated models put in
// place of the pinned ones), status and removal.
#include "cli/model_commands.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include "cli/captured_run.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp.h"

namespace mindloft::cli {
namespace {

namespace kc = knowledge_core;
namespace files = kc::embedding::model;
using kc::testing::HttpServer;

TEST(ModelProgress, PrintsWhenThePercentageEntersANewFiveStep) {
  struct Case {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    std::string printed;
  };
  const Case cases[] = {
      {{{0, 100}, {3, 100}, {4, 100}, {6, 100}, {17, 100}, {100, 100}},
       "모델 내려받는 중 0%\n모델 내려받는 중 6%\n모델 내려받는 중 17%\n모델 내려받는 중 100%\n"},
      {{{12, 100}, {14, 100}, {15, 100}}, "모델 내려받는 중 12%\n모델 내려받는 중 15%\n"},
      {{{1, 0}}, "모델 내려받는 중 100%\n"},  // a total of 0 counts as 1
      {{{487'351'240, 487'351'240}}, "모델 내려받는 중 100%\n"},
  };
  for (const auto& c : cases) {
    int err = ::memfd_create("err", 0);
    Io io(-1, -1, err);
    DownloadProgress progress(io);
    for (auto [done, total] : c.reports) EXPECT_TRUE(progress(done, total));
    EXPECT_EQ(drain_memory_file(err), c.printed);
  }
}

// A hub on 127.0.0.1 serving two small generated models at hub-like paths,
// and the `model` commands pointed at it through HF_ENDPOINT.
struct LoopbackHub {
  HttpServer server;
  kc::testing::TempDir dir;
  kc::testing::ScopedEnv state_dir{"MINDLOFT_STATE_DIR", (dir / "state").string()};
  kc::testing::ScopedEnv endpoint{"HF_ENDPOINT", server.base_url()};
  std::optional<ScopedModelRecords> records;

  LoopbackHub() {
    records.emplace(ModelRecords{model("test-embedder", "/org/embedder/resolve/abc/", 1),
                                 model("test-judge", "/org/judge/resolve/def/", 2)});
  }

  files::ModelRecord model(const std::string& name, const std::string& path, unsigned seed) {
    std::string weights(200'000 + seed, static_cast<char>(seed));
    std::string tokenizer = "{\"model\":" + std::to_string(seed) + "}";
    server.serve(path + "model.onnx", {.body = weights});
    server.serve(path + "tokenizer.json", {.body = tokenizer});
    std::string hub = files::hub_endpoint();
    return files::ModelRecord{
        .name = name,
        .generation = name + "@1",
        .license = "MIT",
        .files = {{"model.onnx", hub + path + "model.onnx", kc::platform::sha256_hex(weights), weights.size()},
                  {"tokenizer.json", hub + path + "tokenizer.json", kc::platform::sha256_hex(tokenizer),
                   tokenizer.size()}}};
  }
};

TEST(ModelCommands, InstallFromTheHubThenStatusThenRemove) {
  LoopbackHub hub;
  auto before = run_captured({"model", "status"});
  EXPECT_EQ(before.status, 0);
  EXPECT_EQ(before.out, "test-embedder (MIT): not installed — run `mindloft model install`\n");

  auto install = run_captured({"model", "install"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.out, "test-embedder (MIT): installed\n");
  EXPECT_TRUE(install.err.starts_with("모델 내려받는 중 "));
  EXPECT_TRUE(install.err.ends_with("모델 내려받는 중 100%\n"));
  EXPECT_EQ(hub.server.requests_for("/org/embedder/resolve/abc/model.onnx"), 1u);

  auto status = run_captured({"model", "status", "--json"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out,
            R"({"name":"test-embedder","generation":"test-embedder@1","license":"MIT","installed":true,)"
            R"("downloadBytes":200012.0})" "\n");
  EXPECT_EQ(run_captured({"model", "status", "--judge"}).out,
            "test-judge (MIT): not installed — run `mindloft model install --judge`\n");

  auto judge = run_captured({"--json", "model", "install", "--judge"});
  ASSERT_EQ(judge.status, 0) << judge.err;
  EXPECT_NE(judge.out.find(R"("name":"test-judge")"), std::string::npos);
  EXPECT_NE(judge.out.find(R"("installed":true)"), std::string::npos);

  auto removed = run_captured({"model", "remove"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(removed.out, "test-embedder (MIT): not installed — run `mindloft model install`\n");
  EXPECT_FALSE(kc::platform::metadata(hub.dir / "state/models/test-embedder", false).has_value());
  EXPECT_TRUE(kc::platform::metadata(hub.dir / "state/models/test-embedder.lock", false).has_value());
  EXPECT_EQ(run_captured({"model", "status", "--judge"}).out, "test-judge (MIT): installed\n");
}

TEST(ModelCommands, ABrokenDownloadIsTheCommandsErrorWithItsExitStatus) {
  LoopbackHub hub;
  hub.server.serve("/org/embedder/resolve/abc/model.onnx", {.status = 404});
  auto install = run_captured({"model", "install"});
  EXPECT_EQ(install.status, 9);
  EXPECT_EQ(install.out, "");
  EXPECT_EQ(install.err, "SEMANTIC_UNAVAILABLE: 모델을 내려받지 못했습니다. 네트워크 연결을 확인하세요.\n");
}

}  // namespace
}  // namespace mindloft::cli
