// The program's shared embedding slot: the e5-small model through the model
// host (or in this process when the headless program is missing), loaded on
// first use and released after 300 s without use.
#pragma once

#include <chrono>

#include "commands/semantic_state.h"
#include "embedding/shared_model.h"

namespace mindloft::desktop::app {

inline constexpr std::chrono::milliseconds embedder_idle_time{300'000};

class ProgramSlot : public EmbeddingSlot {
 public:
  ProgramSlot();

  std::string generation() const override { return shared_.generation(); }
  kc::TextEmbedder& embedder() override { return shared_; }
  [[nodiscard]] kc::Result<std::vector<kc::embedding::Vector>> embed_passages(const std::vector<std::string>& texts,
                                                                const std::function<bool()>& keep_going) override;
  bool release_if_idle(std::chrono::milliseconds idle) override { return shared_.release_if_idle(idle); }

 private:
  kc::embedding::SharedEmbedder shared_;
};

}  // namespace mindloft::desktop::app
