// The MCP server under load: 1,000 search_notes calls over one session on the
// generated 10,000-note vault, one at a time, beside the same search run in
// this process (the tool's body: key-word check, lag test, search, trimming);
// then calls per second with 1, 4 and 16 calls in flight.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "indexing/index_store.h"
#include "support/index_fill.h"
#include "support/vault_gen.h"
#include "testing/temp.h"
#include "text/json.h"
#include "vault/access/headless.h"
#include "vault/search/search.h"

using namespace knowledge_core;
using bench::Clock;
using bench::ms_since;
using bench::percentiles;

namespace {

constexpr double kGoalRatio = 1.3;

// Key words as agents pass them: one word, several, identifiers, Korean phrases.
constexpr std::string_view kQueries[] = {
    "검색", "snapshot", "검색 색인 성능", "cache index build", "index_store.cpp", "형태소 분석기", "문서를 정리했다",
    "회의 결정",
};

// The index counts as just checked, so that no call starts a reconcile.
void mark_fresh(const Vault& vault) {
  auto store = vault.index_store();
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  if (store) (void)store->set_reconciled(indexing::Reconciled{static_cast<double>(now), {}, true});
}

// `mindloft mcp serve` on pipes.
class Server {
 public:
  Server(const std::filesystem::path& vault, const std::filesystem::path& state) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::setenv("MINDLOFT_STATE_DIR", state.c_str(), 1);
      std::string v = vault.string();
      ::execl(MINDLOFT_BINARY, MINDLOFT_BINARY, "mcp", "serve", "--vault", v.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Server() {
    ::close(in_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(out_);
  }
  void send(const std::string& line) {
    std::string text = line + "\n";
    for (std::size_t at = 0; at < text.size();) {
      ssize_t n = ::write(in_, text.data() + at, text.size() - at);
      if (n <= 0) std::abort();
      at += static_cast<std::size_t>(n);
    }
  }
  // The next answer; aborts when the server ends.
  json::Value next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        auto v = json::parse(std::string_view(buffer_).substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!v) std::abort();
        return *v;
      }
      char buf[1 << 16];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        std::fprintf(stderr, "the server ended\n");
        std::exit(1);
      }
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
};

std::string search_call(std::int64_t id, std::string_view query) {
  return json::dump(json::Value{{"jsonrpc", "2.0"},
                                {"id", id},
                                {"method", "tools/call"},
                                {"params", {{"name", "search_notes"}, {"arguments", {{"query", query}}}}}});
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  int calls = argc > 2 ? std::atoi(argv[2]) : 1000;
  testing::TempDir dir;
  auto root = dir / "vault";
  auto state = dir / "state";
  if (auto r = bench::generate_vault(root, count, 5); !r) return 1;
  auto access = HeadlessAccess::read_and_create(root, state, "Inbox_MLF");
  if (!access) {
    std::fprintf(stderr, "%s\n", access.error().text().c_str());
    return 1;
  }
  auto start = Clock::now();
  bench::fill_index(access->vault(), root);
  std::printf("index of %zu notes built in %.1f s\n", count, ms_since(start) / 1000);

  // In process: what the tool's body does, minus the protocol.
  mark_fresh(access->vault());
  std::vector<double> local;
  for (int i = 0; i < calls; ++i) {
    std::string_view q = kQueries[static_cast<std::size_t>(i) % std::size(kQueries)];
    auto t = Clock::now();
    auto status = access->index_status();
    SearchRequest request{.query = std::string(q), .mode = SearchMode::hybrid};
    request.sync = !status || !status->last_reconciled_at;
    auto r = access->search_with(request, MeaningSource{});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    auto text = json::dump(r->to_value());
    local.push_back(ms_since(t));
  }

  // Over MCP, one call at a time.
  mark_fresh(access->vault());
  Server server(root, state);
  server.send(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
              R"("capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})");
  (void)server.next();
  server.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  std::vector<double> remote;
  std::int64_t id = 1;
  for (int i = 0; i < calls; ++i) {
    std::string_view q = kQueries[static_cast<std::size_t>(i) % std::size(kQueries)];
    auto t = Clock::now();
    server.send(search_call(id++, q));
    auto answer = server.next();
    remote.push_back(ms_since(t));
    if (answer.at("result").at("isError").get<bool>()) {
      std::fprintf(stderr, "%s\n", answer.dump().c_str());
      return 1;
    }
  }
  auto l = percentiles(local), m = percentiles(remote);
  std::printf("\n%d search_notes calls, one at a time   p50 ms   p95 ms\n", calls);
  std::printf("  in process                          %7.2f  %7.2f\n", l.p50, l.p95);
  std::printf("  over MCP                            %7.2f  %7.2f\n", m.p50, m.p95);
  double ratio = m.p50 / l.p50;
  std::printf("  p50 ratio %.2fx (goal within %.1fx): %s\n", ratio, kGoalRatio,
              ratio <= kGoalRatio ? "met" : "NOT MET");

  // The same searches on threads of this process, for the ceiling that the
  // core itself sets.
  std::map<int, double> local_rate;
  for (int threads : {1, 4, 16}) {
    mark_fresh(access->vault());
    std::atomic<int> next{0};
    auto began = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        for (int i; (i = next++) < calls;) {
          SearchRequest request{.query = std::string(kQueries[static_cast<std::size_t>(i) % std::size(kQueries)]),
                                .mode = SearchMode::hybrid};
          (void)access->search_with(request, MeaningSource{});
        }
      });
    for (auto& t : pool) t.join();
    local_rate[threads] = calls / (ms_since(began) / 1000);
  }

  std::printf("\n%-10s %10s %10s %22s\n", "in flight", "calls/s", "p50 ms", "in process, threads/s");
  for (int flight : {1, 4, 16}) {
    mark_fresh(access->vault());
    std::map<std::int64_t, Clock::time_point> sent;
    std::vector<double> latencies;
    int issued = 0, answered = 0;
    auto began = Clock::now();
    while (answered < calls) {
      while (issued < calls && static_cast<int>(sent.size()) < flight) {
        std::string_view q = kQueries[static_cast<std::size_t>(issued) % std::size(kQueries)];
        sent[id] = Clock::now();
        server.send(search_call(id++, q));
        ++issued;
      }
      auto answer = server.next();
      auto it = sent.find(answer.at("id").get<std::int64_t>());
      latencies.push_back(ms_since(it->second));
      sent.erase(it);
      ++answered;
    }
    double seconds = ms_since(began) / 1000;
    std::printf("%-10d %10.0f %10.2f %22.0f\n", flight, calls / seconds, percentiles(latencies).p50,
                local_rate[flight]);
  }
  return 0;
}
