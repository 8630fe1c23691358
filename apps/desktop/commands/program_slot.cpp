#include "commands/program_slot.h"

#include "model_host/client.h"

namespace mindloft::desktop {

namespace {

constexpr auto kIdle = std::chrono::seconds(300);

}  // namespace

std::shared_ptr<EmbeddingSlot> program_slot(const std::filesystem::path& state_folder,
                                            const std::optional<std::filesystem::path>& program) {
  auto loader = [state_folder, program]() -> kc::Result<std::unique_ptr<kc::TextEmbedder>> {
    auto hosted = KC_TRY(kc::model_host::embedder(state_folder, program));
    return std::make_unique<kc::model_host::HostedEmbedder>(std::move(hosted));
  };
  auto slot = std::make_shared<kc::embedding::SharedEmbedder>(std::string(kc::embedding::kEmbedderGeneration), 384,
                                                              loader);
  slot->start_idle_reaper(kIdle);
  return std::make_shared<ProgramSlot>(std::move(slot));
}

}  // namespace mindloft::desktop
