// What search by meaning and the embedding jobs share in the program: the
// one embedding slot, the vector cache and the job registry.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commands/embedding_jobs.h"
#include "embedding/model.h"
#include "vault/search/search.h"

namespace mindloft::desktop {

// The shared embedding slot as the commands use it. The program's slot
// loads the model on first use and lends it out; a test gives a
// deterministic one.
class EmbeddingSlot {
 public:
  virtual ~EmbeddingSlot() = default;
  // The model identity the slot's vectors are made under.
  virtual std::string generation() const = 0;
  // The slot as an embedder for search questions (priority leases).
  virtual kc::TextEmbedder& embedder() = 0;
  // Passages, two at a time, each pair under an ordinary lease, asking
  // `keep_going` before each: false ends with "EMBEDDING_PAUSED".
  [[nodiscard]] virtual kc::Result<std::vector<kc::embedding::Vector>> embed_passages(
      const std::vector<std::string>& texts, const std::function<bool()>& keep_going) = 0;
  // Drops the loaded model when nobody uses or waits for it and it was
  // last used at least `idle` ago; whether it did.
  virtual bool release_if_idle(std::chrono::milliseconds idle) = 0;
};

struct SemanticState {
  // Null in a build without the embedder: meaning search is then unavailable.
  std::shared_ptr<EmbeddingSlot> embedder;
  std::shared_ptr<kc::VectorCache> vectors = std::make_shared<kc::VectorCache>();
  EmbeddingJobs jobs;
};

}  // namespace mindloft::desktop
