// The program's embedding slot: the shared slot over the model host's
// embedder (or the model loaded in this process when no host serves),
// loaded on first use and unloaded after 300 s without use.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "commands/semantic_state.h"
#include "embedding/shared_model.h"

namespace mindloft::desktop {

class ProgramSlot : public EmbeddingSlot {
 public:
  explicit ProgramSlot(std::shared_ptr<kc::embedding::SharedEmbedder> slot) : slot_(std::move(slot)) {}

  std::string generation() const override { return slot_->generation(); }
  kc::TextEmbedder& embedder() override { return *slot_; }
  [[nodiscard]] kc::Result<std::vector<kc::embedding::Vector>> embed_passages(
      const std::vector<std::string>& texts, const std::function<bool()>& keep_going) override {
    return slot_->embed_passages(texts, keep_going);
  }
  bool release_if_idle(std::chrono::milliseconds idle) override { return slot_->release_if_idle(idle); }

 private:
  std::shared_ptr<kc::embedding::SharedEmbedder> slot_;
};

// The slot the program gives SemanticState at start-up: the embedding
// model of `state_folder`, served by the model host that `program` (the
// headless program) starts when none answers; its idle reaper running.
std::shared_ptr<EmbeddingSlot> program_slot(const std::filesystem::path& state_folder,
                                            const std::optional<std::filesystem::path>& program);

}  // namespace mindloft::desktop
