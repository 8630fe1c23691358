// The two interfaces through which the system uses a local model, and the
// identity strings that name what each model produces. Vectors and scores are
// only ever compared with others made under the same identity string.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace knowledge_core::embedding {

inline constexpr std::string_view kEmbedderGeneration = "e5-small@614241f622f5/fp32/mean/l2/512/ctx1";
inline constexpr std::string_view kJudgeGeneration = "bge-reranker-v2-m3@6f5ff6529851/int8/512";

using Vector = std::vector<float>;

class TextEmbedder {
 public:
  virtual ~TextEmbedder() = default;
  virtual std::string generation() const = 0;
  virtual std::size_t dimensions() const = 0;
  // One vector of dimensions() components per text, in order. `is_query` is
  // true for a search question, false for passages to be stored.
  [[nodiscard]] virtual Result<std::vector<Vector>> embed(const std::vector<std::string>& texts, bool is_query) = 0;
};

class Judge {
 public:
  virtual ~Judge() = default;
  virtual std::string generation() const = 0;
  // One score per passage, in order; higher is a better answer.
  [[nodiscard]] virtual Result<std::vector<float>> score(std::string_view request,
                                                         const std::vector<std::string>& passages) = 0;
};

}  // namespace knowledge_core::embedding

namespace knowledge_core {
using embedding::Judge;
using embedding::TextEmbedder;
}  // namespace knowledge_core
