// The model host against the same model in process: what one query
// embedding costs through the host's socket (connection, frame, JSON, the
// host's thread) beside calling the model directly, 16 clients at once, and
// the host's peak memory with both models loaded.
//
// Goals: the host adds under 1 ms per call at p50 and under 3 ms at p95;
// all 16 concurrent clients answered.
//
// Usage: bench_model_host [stand-in]
// By default both models are random-weight models of the real models'
// architectures (scripts/make-host-bench-models, generated into a temporary
// folder, read with the small test tokenizer). "stand-in" uses a
// deterministic embedder and judge instead, which leaves the host's own
// cost alone.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "embedding/shared_model.h"
#include "model_host/client.h"
#include "model_host/host.h"
#include "model_host/local_models.h"
#include "model_host/socket_path.h"
#include "platform/unix_socket.h"
#include "support/index_fill.h"
#include "testing/hash_embedder.h"
#include "testing/model_fixtures.h"
#include "testing/temp.h"

namespace knowledge_core::bench {
namespace {

namespace fs = std::filesystem;
namespace mh = model_host;
using namespace std::chrono_literals;

class ConstantJudge : public Judge {
 public:
  std::string generation() const override { return std::string(embedding::kJudgeGeneration); }
  Result<std::vector<float>> score(std::string_view, const std::vector<std::string>& passages) override {
    return std::vector<float>(passages.size(), 0.5f);
  }
};

struct Specs {
  embedding::model::EmbedderSpec embedder;
  embedding::model::JudgeSpec judge;
};

embedding::model::ModelFile file_of(const fs::path& p, std::string_view name) {
  return embedding::model::ModelFile{std::string(name), "", "", fs::file_size(p)};
}

// Generates both models into the state folder under the real models' names.
Specs install_generated(const fs::path& state) {
  namespace files = embedding::model;
  Specs specs{files::embedder_spec(), files::judge_spec()};
  fs::path tokenizer = testing::model_fixtures() / "tokenizer.json";
  auto place = [&](files::ModelRecord& record, const char* kind) {
    fs::path folder = files::model_folder(state, record);
    fs::create_directories(folder);
    std::string make = std::string(MINDLOFT_SOURCE_DIR) + "/scripts/make-host-bench-models " + kind + " '" +
                       (folder / files::kModelFileName).string() + "'";
    if (std::system(make.c_str()) != 0) {
      std::fprintf(stderr, "could not generate the %s model (needs python3-onnx, python3-numpy)\n", kind);
      std::exit(1);
    }
    fs::copy_file(tokenizer, folder / files::kTokenizerFileName);
    record.files = {file_of(folder / files::kModelFileName, files::kModelFileName),
                    file_of(tokenizer, files::kTokenizerFileName)};
  };
  place(specs.embedder.record, "embedder");
  place(specs.judge.record, "judge");
  return specs;
}

mh::HostModels models_of(const fs::path& state, const std::optional<Specs>& specs) {
  if (!specs)
    return mh::HostModels{std::make_shared<testing::HashEmbedder>(), std::make_shared<ConstantJudge>()};
  auto e = specs->embedder;
  auto j = specs->judge;
  return mh::HostModels{
      std::make_shared<embedding::SharedEmbedder>(e.record.generation, e.dimensions,
                                                  [state, e] { return mh::load_local_embedder(state, e); }),
      std::make_shared<embedding::SharedJudge>(j.record.generation,
                                               [state, j] { return mh::load_local_judge(state, j); })};
}

double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

// One question at a time, in blocks that alternate between the two
// embedders, so that both see the same machine (other load comes and goes)
// while neither runtime's spinning threads overlap the other's calls.
std::pair<Percentiles, Percentiles> time_calls(TextEmbedder& a, TextEmbedder& b, int calls) {
  std::vector<double> ms_a, ms_b;
  auto once = [](TextEmbedder& e, std::vector<double>& into, int i) {
    std::vector<std::string> q{"색인 갱신 정책은 언제 바뀌나 " + std::to_string(i % 7)};
    auto start = Clock::now();
    auto v = e.embed(q, true);
    into.push_back(ms_since(start));
    if (!v) {
      std::fprintf(stderr, "embed failed: %s\n", v.error().text().c_str());
      std::exit(1);
    }
  };
  constexpr int kBlock = 25;
  for (int i = 0; i < calls; i += kBlock) {
    for (int k = 0; k < kBlock; ++k) once(a, ms_a, i + k);
    for (int k = 0; k < kBlock; ++k) once(b, ms_b, i + k);
  }
  return {percentiles(ms_a), percentiles(ms_b)};
}

int run(int argc, char** argv) {
  testing::TempDir dir;
  fs::path state = dir / "state";
  std::optional<Specs> specs;
  if (argc < 2 || std::string_view(argv[1]) != "stand-in") specs = install_generated(state);
  const int calls = 300;

  // The host in a child process of its own, as the programs start it;
  // started before this process loads anything (a runtime's threads do not
  // survive a fork).
  pid_t child = ::fork();
  if (child == 0) {
    auto served = mh::serve_with(state, models_of(state, specs));
    ::_exit(served ? 0 : 1);
  }
  // In process: the same model the host will load.
  auto local = models_of(state, specs);
  (void)local.embedder->embed({"warm"}, true);

  mh::ClientTimings timings;
  mh::ModelHost host(state, "/nonexistent", timings);
  for (int i = 0; i < 500 && !platform::connect_unix(mh::socket_path(state), 100ms); ++i)
    std::this_thread::sleep_for(5ms);
  mh::HostedEmbedder remote(host);
  (void)remote.embed({"warm"}, true);
  auto [direct, hosted] = time_calls(*local.embedder, remote, calls);

  // 16 clients at once, 20 questions each.
  std::vector<std::future<int>> clients;
  for (int c = 0; c < 16; ++c)
    clients.push_back(std::async(std::launch::async, [&host, c] {
      mh::HostedEmbedder e(host);
      int answered = 0;
      for (int i = 0; i < 20; ++i)
        if (auto v = e.embed({"동시 질문 " + std::to_string(c * 100 + i)}, true); v && v->size() == 1) ++answered;
      return answered;
    }));
  int answered = 0;
  for (auto& f : clients) answered += f.get();

  // Both models loaded in the host, then its peak memory.
  mh::HostedJudge judge(host);
  auto judged = judge.score("질문", {"답 하나", "답 둘"});
  double rss = peak_rss_mib(child);
  mh::stop(state);
  int status = 0;
  ::waitpid(child, &status, 0);

  std::printf("models: %s\n", specs ? "random-weight, the real models' architectures" : "stand-ins (host cost alone)");
  std::printf("query embedding, in process      p50 %8.3f ms   p95 %8.3f ms\n", direct.p50, direct.p95);
  std::printf("query embedding, through host    p50 %8.3f ms   p95 %8.3f ms\n", hosted.p50, hosted.p95);
  std::printf("host adds                        p50 %8.3f ms   p95 %8.3f ms   goal < 1 ms / < 3 ms\n",
              hosted.p50 - direct.p50, hosted.p95 - direct.p95);
  std::printf("16 concurrent clients            %d of %d answered              goal all\n", answered, 16 * 20);
  std::printf("host peak RSS, both models used  %8.1f MiB (judge %s)\n", rss, judged ? "answered" : "failed");
  return 0;
}

}  // namespace
}  // namespace knowledge_core::bench

int main(int argc, char** argv) { return knowledge_core::bench::run(argc, argv); }
