// A model download of 500 MB from a server on 127.0.0.1: `fetch` (stream to
// "<file>.partial" hashing on the way, fsync, rename) against
// `curl -o /dev/null` on the same URL in the same run, and this process's
// peak resident memory.
//
// Goals: fetch within 1.5x of curl's time; peak RSS under 64 MiB. Two more
// lines show where the time goes: curl writing a file and syncing it (what
// fetch must also do), and fetch's transfer and hash without the disk.
// Usage: bench_download [megabytes]   (default 500)
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "embedding/model_files.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "testing/http_server.h"
#include "testing/temp.h"

extern char** environ;

namespace knowledge_core::bench {
namespace {

using Clock = std::chrono::steady_clock;
namespace files = embedding::model;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double peak_rss_mib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// Seconds curl takes to fetch `url` into `out` (then fsync'ed unless it is
// /dev/null); negative when it failed.
double curl_seconds(const std::string& url, const std::string& out = "/dev/null") {
  const char* argv[] = {"curl", "-s", "-f", "-o", out.c_str(), url.c_str(), nullptr};
  auto start = Clock::now();
  pid_t pid = -1;
  if (::posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  if (out != "/dev/null") {
    int fd = ::open(out.c_str(), O_WRONLY);
    if (fd < 0 || ::fsync(fd) != 0) return -1;
    ::close(fd);
  }
  return seconds_since(start);
}

int run(std::uint64_t megabytes) {
  const std::uint64_t bytes = megabytes * 1'000'000;
  testing::HttpServer server;
  server.serve("/model.onnx", {.generated = bytes});
  const std::string url = server.url("/model.onnx");
  std::string sha = testing::HttpServer::generated_sha256(bytes);
  double rss_before = peak_rss_mib();

  // Warm the path once (connection set-up, page cache), then measure each side twice, best of two.
  (void)curl_seconds(url);
  double curl = 1e9, curl_to_disk = 1e9, fetch = 1e9, stream_only = 1e9;
  for (int round = 0; round < 2; ++round) {
    double c = curl_seconds(url);
    if (c < 0) {
      std::fprintf(stderr, "curl failed (is the curl program installed?)\n");
      return 1;
    }
    curl = std::min(curl, c);

    testing::TempDir dir;
    double d = curl_seconds(url, (dir / "curl.out").string());
    if (d < 0) return 1;
    curl_to_disk = std::min(curl_to_disk, d);
    std::filesystem::remove(dir / "curl.out");

    std::vector<files::ModelFile> model{{"model.onnx", url, sha, bytes}};
    auto start = Clock::now();
    auto done = files::fetch(dir / "models/bench", model, [](std::uint64_t, std::uint64_t) { return true; });
    double f = seconds_since(start);
    if (!done) {
      std::fprintf(stderr, "fetch failed: %s\n", done.error().text().c_str());
      return 1;
    }
    fetch = std::min(fetch, f);

    // The transfer and the hash alone, without the disk.
    platform::Sha256 hash;
    start = Clock::now();
    auto streamed = platform::http::transfer(
        {.url = url}, {}, [](long s) { return s == 200; },
        [&](std::string_view piece) {
          hash.update(piece);
          return true;
        });
    stream_only = std::min(stream_only, seconds_since(start));
    if (!streamed || hash.hex() != sha) {
      std::fprintf(stderr, "streaming failed\n");
      return 1;
    }
  }

  double mb = static_cast<double>(bytes) / 1e6;
  std::printf("body: %llu MB from 127.0.0.1\n", static_cast<unsigned long long>(megabytes));
  std::printf("curl -o /dev/null:                  %6.2f s  %7.0f MB/s\n", curl, mb / curl);
  std::printf("fetch (hash, write, fsync, rename): %6.2f s  %7.0f MB/s  = %.2fx curl   (goal: within 1.50x)\n",
              fetch, mb / fetch, fetch / curl);
  std::printf("curl -o file, then fsync:           %6.2f s  %7.0f MB/s  (fetch = %.2fx this)\n", curl_to_disk,
              mb / curl_to_disk, fetch / curl_to_disk);
  std::printf("transfer + hash, no disk:           %6.2f s  %7.0f MB/s  = %.2fx curl\n", stream_only,
              mb / stream_only, stream_only / curl);
  std::printf("peak RSS: %.1f MiB before the downloads, %.1f MiB after   (goal: under 64 MiB)\n", rss_before,
              peak_rss_mib());
  return 0;
}

}  // namespace
}  // namespace knowledge_core::bench

int main(int argc, char** argv) {
  std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500;
  return knowledge_core::bench::run(megabytes == 0 ? 500 : megabytes);
}
