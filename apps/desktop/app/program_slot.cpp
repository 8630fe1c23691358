#include "app/program_slot.h"

#include "model_host/client.h"
#include "platform/process.h"
#include "platform/state_dir.h"

namespace mindloft::desktop::app {
namespace {

constexpr std::size_t embedder_dimensions = 384;

// "mindloft" beside this program, when it is a regular file.
std::optional<std::filesystem::path> bundled_program() {
  const auto exe = kc::platform::current_executable();
  if (!exe) return std::nullopt;
  const auto path = exe->parent_path() / "mindloft";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  return path;
}

kc::Result<std::unique_ptr<kc::TextEmbedder>> load() {
  const auto state = kc::platform::local_state_dir();
  if (!state) return std::unexpected(state.error());
  auto hosted = kc::model_host::embedder(*state, bundled_program());
  if (!hosted) return std::unexpected(hosted.error());
  return std::make_unique<kc::model_host::HostedEmbedder>(std::move(*hosted));
}

}  // namespace

ProgramSlot::ProgramSlot()
    : shared_(std::string(kc::embedding::kEmbedderGeneration), embedder_dimensions, load) {
  shared_.start_idle_reaper(embedder_idle_time);
}

kc::Result<std::vector<kc::embedding::Vector>> ProgramSlot::embed_passages(const std::vector<std::string>& texts,
                                                                          const std::function<bool()>& keep_going) {
  std::vector<kc::embedding::Vector> out;
  out.reserve(texts.size());
  // Two passages per lease, so that a search question waits for at most one pair.
  for (std::size_t i = 0; i < texts.size(); i += 2) {
    if (!keep_going()) {
      return std::unexpected(kc::vault::error(kc::code::embedding_paused, "임베딩을 일시 중지했습니다."));
    }
    auto lease = shared_.acquire(false);
    if (!lease) return std::unexpected(lease.error());
    const std::vector<std::string> pair(texts.begin() + static_cast<std::ptrdiff_t>(i),
                                        texts.begin() + static_cast<std::ptrdiff_t>(std::min(i + 2, texts.size())));
    auto vectors = (*lease)->embed(pair, false);
    if (!vectors) return std::unexpected(vectors.error());
    for (auto& v : *vectors) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace mindloft::desktop::app
