// The desktop program's start: decoding the interface blob, verifying a
// 100 MB update archive, and the time from exec to the page's first
// restore_folder under Xvfb. Figures beside their goals.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <sodium.h>

#include "e2e/driver.h"
#include "shell/assets.h"
#include "testing/temp.h"
#include "update/minisign.h"

namespace {

using namespace mindloft::desktop;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

void print(const char* what, double figure, const char* unit, double goal) {
  std::printf("%-44s %9.1f %s   goal <= %.0f %s%s\n", what, figure, unit, goal, unit, figure <= goal ? "" : "   (over)");
}

}  // namespace

int main() {
  const auto blob = read_file(MINDLOFT_ASSETS_BLOB);
  std::vector<double> decode;
  std::size_t files = 0;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    auto assets = shell::Assets::decode(blob);
    decode.push_back(ms_since(start));
    files = assets ? assets->size() : 0;
  }
  std::printf("interface blob: %zu bytes (text brotli-compressed, fonts stored), %zu files\n", blob.size(), files);
  print("blob decode (median of 15)", median(decode), "ms", 30);

  knowledge_core::testing::TempDir dir;
  std::string archive(100u << 20, '\0');
  randombytes_buf_deterministic(reinterpret_cast<unsigned char*>(archive.data()), archive.size(),
                                reinterpret_cast<const unsigned char*>("mindloft-bench-seed-0123456789ab"));
  std::ofstream(dir / "archive.tar.gz", std::ios::binary) << archive;
  const auto sign = "minisign -G -W -q -p '" + (dir / "k.pub").string() + "' -s '" + (dir / "k").string() +
                    "' >/dev/null 2>&1 && minisign -S -q -s '" + (dir / "k").string() + "' -m '" +
                    (dir / "archive.tar.gz").string() + "' -t 'version:0.2.0 target:linux-x86_64'";
  if (std::system(sign.c_str()) != 0) {
    std::fprintf(stderr, "minisign failed\n");
    return 1;
  }
  const auto key = base64(read_file(dir / "k.pub"));
  const auto signature = base64(read_file(dir / "archive.tar.gz.minisig"));
  std::vector<double> verify;
  for (int i = 0; i < 5; ++i) {
    const auto start = Clock::now();
    const auto ok = minisign::verify(key, signature, archive);
    verify.push_back(ms_since(start));
    if (!ok) {
      std::fprintf(stderr, "verification failed\n");
      return 1;
    }
  }
  print("verify a 100 MB archive (median of 5)", median(verify), "ms", 300);

  e2e::Display display;
  if (display.name.empty()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  std::vector<double> start_ms;
  for (int run = 0; run < 5; ++run) {
    knowledge_core::testing::TempDir home;
    const auto state = home.path() / "state";
    std::filesystem::create_directories(home.path() / "home");
    const auto started = Clock::now();
    auto app = std::make_unique<e2e::Child>(std::vector<std::string>{MINDLOFT_APP},
                                            std::map<std::string, std::string>{{"DISPLAY", display.name},
                                                                               {"HOME", (home.path() / "home").string()},
                                                                               {"MINDLOFT_STATE_DIR", state.string()},
                                                                               {"GDK_BACKEND", "x11"},
                                                                               {"NO_AT_BRIDGE", "1"}});
    // The page's first restore_folder opens the workspace memory, creating it.
    while (!std::filesystem::exists(state / "workspace.sqlite") && ms_since(started) < 10'000) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    start_ms.push_back(ms_since(started));
    app.reset();
  }
  print("exec to the first restore_folder (median of 5)", median(start_ms), "ms", 800);
  return 0;
}
