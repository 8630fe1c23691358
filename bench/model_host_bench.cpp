// The model host against the same model in process: what one query
// embedding costs through the host's socket (connection, frame, JSON, the
// host's thread) beside calling the model directly, 16 clients at once, and
// the host's peak memory with both models loaded.
//
// Goals: the host adds under 1 ms per call at p50 and under 3 ms at p95;
// all 16 concurrent clients answered.
//
// Usage: bench_model_host [state folder with both models installed]
// With a state folder the installed models are measured (the host runs as a
// child process over them); without one, a deterministic stand-in embedder
// and judge, which measures the host's own cost alone.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "model_host/client.h"
#include "model_host/host.h"
#include "model_host/local_models.h"
#include "model_host/socket_path.h"
#include "platform/unix_socket.h"
#include "support/index_fill.h"
#include "testing/hash_embedder.h"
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

mh::HostModels models_of(const std::optional<fs::path>& state) {
  if (state) return mh::local_host_models(*state, std::chrono::minutes(5));
  return mh::HostModels{std::make_shared<testing::HashEmbedder>(), std::make_shared<ConstantJudge>()};
}

double peak_rss_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  return -1;
}

Percentiles time_calls(TextEmbedder& embedder, int calls) {
  std::vector<double> ms;
  for (int i = 0; i < calls; ++i) {
    std::vector<std::string> q{"색인 갱신 정책은 언제 바뀌나 " + std::to_string(i % 7)};
    auto start = Clock::now();
    auto v = embedder.embed(q, true);
    ms.push_back(ms_since(start));
    if (!v) {
      std::fprintf(stderr, "embed failed: %s\n", v.error().text().c_str());
      std::exit(1);
    }
  }
  return percentiles(ms);
}

int run(int argc, char** argv) {
  std::optional<fs::path> installed;
  if (argc > 1) installed = fs::absolute(argv[1]);
  testing::TempDir dir;
  fs::path state = installed ? *installed : dir / "state";
  const int calls = 300;

  // The host in a child process of its own, as the programs start it;
  // started before this process loads anything (a runtime's threads do not
  // survive a fork).
  pid_t child = ::fork();
  if (child == 0) {
    auto served = mh::serve_with(state, models_of(installed));
    ::_exit(served ? 0 : 1);
  }
  // In process: the same model the host will load.
  auto local = models_of(installed);
  (void)local.embedder->embed({"warm"}, true);
  auto direct = time_calls(*local.embedder, calls);

  mh::ClientTimings timings;
  mh::ModelHost host(state, "/nonexistent", timings);
  for (int i = 0; i < 500 && !platform::connect_unix(mh::socket_path(state), 100ms); ++i)
    std::this_thread::sleep_for(5ms);
  mh::HostedEmbedder remote(host);
  (void)remote.embed({"warm"}, true);
  auto hosted = time_calls(remote, calls);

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

  std::printf("model: %s\n", installed ? installed->c_str() : "stand-in (host cost alone)");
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
