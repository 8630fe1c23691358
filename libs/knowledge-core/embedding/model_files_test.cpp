#include "embedding/model_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/fs.h"
#include "platform/sha256.h"
#include "testing/http_server.h"
#include "testing/scoped_env.h"
#include "testing/temp.h"

namespace knowledge_core::embedding::model {
namespace {

using testing::HttpServer;
using namespace std::chrono_literals;

constexpr std::string_view kRequestFailed = "모델을 내려받지 못했습니다. 네트워크 연결을 확인하세요.";
constexpr std::string_view kBodyFailed = "모델을 내려받는 중 연결이 끊겼습니다. 다시 시도하세요.";
constexpr std::string_view kCancelled = "모델 설치를 취소했습니다.";
constexpr std::string_view kDigestDiffers = "내려받은 모델이 기대한 파일과 다릅니다. 설치하지 않았습니다.";
constexpr std::string_view kBusy = "다른 곳에서 이 모델을 설치하거나 지우는 중입니다. 끝난 뒤 다시 시도하세요.";

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

const FetchOptions kQuick{.connect_timeout = 5s, .stall_timeout = 1s};

// A small model of two generated files, served from a loopback server.
struct ServedModel {
  HttpServer server;
  testing::TempDir dir;
  std::filesystem::path state = dir / "state";
  std::string weights = random_bytes(300'000, 1);
  std::string tokenizer = R"({"model":{"type":"Unigram"}})";
  ModelRecord record;

  ServedModel() {
    server.serve("/m/model.onnx", {.body = weights});
    server.serve("/m/tokenizer.json", {.body = tokenizer});
    record = ModelRecord{.name = "test-model",
                         .generation = "test@1",
                         .license = "MIT",
                         .files = {file_at("/m/model.onnx", kModelFileName, weights),
                                   file_at("/m/tokenizer.json", kTokenizerFileName, tokenizer)}};
  }

  ModelFile file_at(const std::string& target, std::string_view name, const std::string& bytes) const {
    return ModelFile{std::string(name), server.url(target), platform::sha256_hex(bytes), bytes.size()};
  }
  std::filesystem::path folder() const { return model_folder(state, record); }
  std::filesystem::path in_folder(std::string_view name) const { return folder() / std::string(name); }
  Result<ModelStatus> install(const Progress& progress = [](auto, auto) { return true; }) const {
    return install_for(state, record, progress, kQuick);
  }
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool on_disk(const std::filesystem::path& p) { return platform::metadata(p, false).has_value(); }

TEST(ModelFiles, OneFileServedEachWay) {
  struct Case {
    std::string name;
    HttpServer::Reply reply;  // what the server sends for model.onnx
    std::string_view message;  // empty: installed
    bool partial_left = false;
  };
  const std::string weights = random_bytes(300'000, 1);
  std::string wrong = weights;
  wrong[1234] ^= 0x55;
  const Case cases[] = {
      {"exact body", {.body = weights}, ""},
      {"one byte too long", {.body = weights + "x"}, kBodyFailed, true},
      {"one byte too long, no length", {.body = weights + "x", .send_length = false}, kBodyFailed, true},
      {"short body", {.body = weights.substr(0, 1000)}, kDigestDiffers},
      {"body ends before its length", {.body = weights.substr(0, 1000), .declared_length = weights.size()},
       kBodyFailed, true},
      {"wrong bytes of the right length", {.body = wrong}, kDigestDiffers},
      {"404", {.status = 404, .body = "missing"}, kRequestFailed},
      {"500", {.status = 500, .body = "oops"}, kRequestFailed},
      {"redirect to the file", {.status = 302, .headers = {{"Location", "/m/real.onnx"}}}, ""},
      {"redirect off the machine", {.status = 302, .headers = {{"Location", "http://192.0.2.1/x"}}}, kRequestFailed},
      {"stalled body", {.body = weights, .stall_after = 70'000}, kBodyFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServedModel m;
    m.server.serve("/m/model.onnx", c.reply);
    m.server.serve("/m/real.onnx", {.body = weights});
    std::vector<std::uint64_t> reports;
    auto status = m.install([&](std::uint64_t done, std::uint64_t total) {
      EXPECT_LE(done, total);
      reports.push_back(done);
      return true;
    });
    bool partial_there = on_disk(m.in_folder("model.onnx.partial"));
    if (c.message.empty()) {
      ASSERT_TRUE(status.has_value()) << status.error();
      EXPECT_TRUE(status->installed);
      EXPECT_EQ(slurp(m.in_folder("model.onnx")), weights);
      EXPECT_EQ(slurp(m.in_folder("tokenizer.json")), m.tokenizer);
      ASSERT_FALSE(reports.empty());
      EXPECT_EQ(reports.back(), weights.size() + m.tokenizer.size());
      EXPECT_FALSE(partial_there);
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), vault::error(code::semantic_unavailable, c.message));
      EXPECT_FALSE(on_disk(m.in_folder("model.onnx"))) << "nothing under the final name";
      EXPECT_EQ(partial_there, c.partial_left);
      EXPECT_FALSE(status_of(m.state, m.record).installed);
    }
  }
}

TEST(ModelFiles, CancelDeletesThePartialKeepsFinishedFilesAndFreesTheLock) {
  ServedModel m;
  // The tokenizer comes first here, so it is finished when the weights are cancelled.
  std::swap(m.record.files[0], m.record.files[1]);
  int pieces_of_weights = 0;
  auto status = m.install([&](std::uint64_t done, std::uint64_t) {
    if (done <= m.tokenizer.size()) return true;
    return ++pieces_of_weights < 2;
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), vault::error(code::semantic_unavailable, kCancelled));
  EXPECT_FALSE(on_disk(m.in_folder("model.onnx.partial")));
  EXPECT_FALSE(on_disk(m.in_folder("model.onnx")));
  EXPECT_EQ(slurp(m.in_folder("tokenizer.json")), m.tokenizer);
  EXPECT_TRUE(on_disk(models_folder(m.state) / "test-model.lock"));

  auto again = m.install();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->installed);
  EXPECT_EQ(m.server.requests_for("/m/tokenizer.json"), 1u) << "a finished file is not fetched twice";
}

TEST(ModelFiles, FilesAlreadyThereWithTheirDigestCostNoRequest) {
  ServedModel m;
  auto first = m.install();
  ASSERT_TRUE(first.has_value()) << first.error();
  std::size_t requests = m.server.requests().size();

  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  auto status = m.install([&](std::uint64_t done, std::uint64_t total) {
    reports.emplace_back(done, total);
    return false;  // not asked: nothing is left to cancel
  });
  ASSERT_TRUE(status.has_value()) << status.error();
  EXPECT_EQ(m.server.requests().size(), requests);
  std::uint64_t total = m.weights.size() + m.tokenizer.size();
  EXPECT_EQ(reports, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{m.weights.size(), total}, {total, total}}));
}

TEST(ModelFiles, RightSizeWrongContentCountsAsInstalledButInstallReplacesIt) {
  ServedModel m;
  std::filesystem::create_directories(m.folder());
  m.dir.write("state/models/test-model/model.onnx", std::string(m.weights.size(), 'z'));
  m.dir.write("state/models/test-model/tokenizer.json", m.tokenizer);
  EXPECT_TRUE(status_of(m.state, m.record).installed) << "the status looks at sizes only";

  ASSERT_TRUE(m.install());
  EXPECT_EQ(slurp(m.in_folder("model.onnx")), m.weights);
  EXPECT_EQ(m.server.requests_for("/m/model.onnx"), 1u);
  EXPECT_EQ(m.server.requests_for("/m/tokenizer.json"), 0u);
}

TEST(ModelFiles, ALeftOverPartialIsReplacedNeverWrittenThrough) {
  ServedModel m;
  testing::TempDir outside;
  auto victim = outside.write("victim", "keep me");
  std::filesystem::create_directories(m.folder());
  m.dir.write("state/models/test-model/tokenizer.json.partial", std::string(100'000, 'o'));
  std::filesystem::create_symlink(victim, m.in_folder("model.onnx.partial"));

  ASSERT_TRUE(m.install());
  EXPECT_EQ(slurp(victim), "keep me");
  EXPECT_EQ(slurp(m.in_folder("model.onnx")), m.weights);
  EXPECT_EQ(slurp(m.in_folder("tokenizer.json")), m.tokenizer);
  EXPECT_FALSE(on_disk(m.in_folder("model.onnx.partial")));
  EXPECT_FALSE(on_disk(m.in_folder("tokenizer.json.partial")));
}

TEST(ModelFiles, ASecondInstallOfTheSameModelIsBusyAtOnce) {
  ServedModel m;
  m.server.serve("/m/model.onnx", {.body = m.weights, .delay = 2s});
  std::optional<Result<ModelStatus>> first;
  std::thread installing([&] { first = install_for(m.state, m.record, [](auto, auto) { return true; }); });
  while (m.server.requests_for("/m/model.onnx") == 0) std::this_thread::sleep_for(5ms);

  auto second = m.install();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), vault::error(code::busy, kBusy));
  EXPECT_TRUE(second.error().retryable);

  // Another process is turned away the same way.
  testing::Child other([&](testing::Child&) {
    auto r = lock_model(m.folder());
    return !r && r.error().code == code::busy ? 0 : 1;
  });
  EXPECT_EQ(other.wait(), 0);

  installing.join();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE(lock_model(m.folder()).has_value()) << "released after the install";
}

TEST(ModelFiles, TheLockTakesTheFolderApartAndRefusesPathsWithoutName) {
  testing::TempDir dir;
  for (std::string_view path : {"models/x", "models/x/"}) {
    SCOPED_TRACE(path);
    auto lock = lock_model(dir / path);
    ASSERT_TRUE(lock.has_value()) << lock.error();
    EXPECT_EQ(lock->path(), dir / "models/x.lock");
  }
  for (std::string_view path : {"/", "models/..", "."}) {
    SCOPED_TRACE(path);
    auto lock = lock_model(std::filesystem::path(path));
    ASSERT_FALSE(lock.has_value());
    EXPECT_EQ(lock.error(), vault::error(code::invalid_path, "모델 폴더를 찾지 못했습니다."));
  }
}

TEST(ModelStatus, AFreshStateFolderHasNothingInstalledAndGetsNoFolder) {
  testing::TempDir dir;
  auto state = dir / "state";
  auto embedder = installed(state);
  EXPECT_EQ(embedder.serialize(),
            R"({"name":"multilingual-e5-small","generation":"e5-small@614241f622f5/fp32/mean/l2/512/ctx1",)"
            R"("license":"MIT","installed":false,"downloadBytes":487351240.0})");
  EXPECT_FALSE(on_disk(state));
  EXPECT_FALSE(installed_files(state, embedder_spec().record).has_value());
}

TEST(ModelStatus, InstalledOnlyWhenEveryFileHasItsSize) {
  ServedModel m;
  std::filesystem::create_directories(m.folder());
  m.dir.write("state/models/test-model/model.onnx", m.weights);
  EXPECT_FALSE(status_of(m.state, m.record).installed) << "tokenizer missing";
  m.dir.write("state/models/test-model/tokenizer.json", m.tokenizer + " ");
  EXPECT_FALSE(status_of(m.state, m.record).installed) << "tokenizer one byte long";
  m.dir.write("state/models/test-model/tokenizer.json", m.tokenizer);
  EXPECT_TRUE(status_of(m.state, m.record).installed);

  auto files = installed_files(m.state, m.record);
  ASSERT_TRUE(files.has_value());
  EXPECT_EQ(files->model, m.folder() / "model.onnx");
  EXPECT_EQ(files->tokenizer, m.folder() / "tokenizer.json");
}

TEST(ModelRecords, FileUrlsFollowTheHubEndpoint) {
  {
    testing::ScopedEnv unset("HF_ENDPOINT", std::nullopt);
    EXPECT_EQ(embedder_spec().record.files[0].url,
              "https://huggingface.co/intfloat/multilingual-e5-small/resolve/614241f622f5/onnx/model.onnx");
  }
  testing::ScopedEnv local("HF_ENDPOINT", "http://127.0.0.1:8123/");
  EXPECT_EQ(judge_spec().record.files[1].url,
            "http://127.0.0.1:8123/onnx-community/bge-reranker-v2-m3-ONNX/resolve/6f5ff6529851/tokenizer.json");
}

TEST(ModelFiles, DigestHashesTheWholeFile) {
  testing::TempDir dir;
  auto small = dir.write("abc", "abc");
  EXPECT_EQ(digest(small).value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::string big = random_bytes(3 * (1 << 20) + 17, 9);  // more than one read block
  EXPECT_EQ(digest(dir.write("big", big)).value(), platform::sha256_hex(big));
  EXPECT_EQ(digest(dir / "missing").error().code, code::not_found);
}

TEST(ModelFiles, RemovingTheFolderNeverFollowsALinkOutOfIt) {
  testing::TempDir dir;
  auto keep = dir.write("outside/keep.txt", "keep");
  auto folder = dir / "models/m";
  dir.write("models/m/model.onnx", "weights");
  std::filesystem::create_symlink(dir / "outside", folder / "linked-folder");
  std::filesystem::create_symlink(keep, folder / "linked-file");
  auto lock = lock_model(folder);
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(remove_model_folder(folder));
  EXPECT_FALSE(on_disk(folder));
  EXPECT_EQ(slurp(keep), "keep");

  // A link in place of the folder goes, its target stays.
  std::filesystem::create_symlink(dir / "outside", folder);
  ASSERT_TRUE(remove_model_folder(folder));
  EXPECT_FALSE(on_disk(folder));
  EXPECT_EQ(slurp(keep), "keep");
  EXPECT_TRUE(remove_model_folder(folder)) << "missing is fine";
}

}  // namespace
}  // namespace knowledge_core::embedding::model
