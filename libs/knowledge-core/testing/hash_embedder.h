// A small deterministic embedder for tests and benchmarks: character 2- and
// 3-grams of the lower-cased text hashed into 384 components, unit length.
// Texts that share words land near each other, which is all search by
// meaning needs to be exercised without a model.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "embedding/model.h"

namespace knowledge_core::testing {

class HashEmbedder : public TextEmbedder {
 public:
  explicit HashEmbedder(std::string generation = std::string(embedding::kEmbedderGeneration), std::size_t dims = 384)
      : generation_(std::move(generation)), dims_(dims) {}

  std::string generation() const override { return generation_; }
  std::size_t dimensions() const override { return dims_; }
  [[nodiscard]] Result<std::vector<embedding::Vector>> embed(const std::vector<std::string>& texts, bool is_query) override;

  static embedding::Vector vector_of(std::string_view text, std::size_t dims = 384);

  std::atomic<int> calls{0};
  std::atomic<int> texts_seen{0};
  // Failures to play back: the next call fails with this error when set.
  std::optional<VaultError> fail_next;
  // Scales every vector (1.0 keeps unit length).
  float scale = 1.0f;

 private:
  std::string generation_;
  std::size_t dims_;
};

}  // namespace knowledge_core::testing
