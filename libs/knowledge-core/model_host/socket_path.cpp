#include "model_host/socket_path.h"

#include "platform/process.h"
#include "platform/sha256.h"

namespace knowledge_core::model_host {

namespace {
constexpr std::size_t kLongestInState = 100;
constexpr std::size_t kDigestHexDigits = 16;
}  // namespace

std::filesystem::path socket_path(const std::filesystem::path& state) {
  auto joined = state / "model-host.sock";
  if (joined.native().size() <= kLongestInState) return joined;
  std::string digits = platform::sha256_hex(state.native()).substr(0, kDigestHexDigits);
  auto tmp = platform::environment_variable("TMPDIR");
  std::filesystem::path folder = tmp && !tmp->empty() ? std::filesystem::path(*tmp) : std::filesystem::path("/tmp");
  return folder / ("mlf-model-" + digits + ".sock");
}

std::filesystem::path lock_path(const std::filesystem::path& state) { return state / "model-host.lock"; }

}  // namespace knowledge_core::model_host
