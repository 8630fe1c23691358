// The external judge: a large language model asked whether candidate
// passages really serve a request. Optional, and off unless the user turned
// it on with their own key.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace knowledge_core::reranking {

class ExternalCheck {
 public:
  virtual ~ExternalCheck() = default;
  // The model id in use; reported beside the verdicts.
  virtual std::string model() const = 0;
  // One verdict per passage, in order: true keeps the passage, false drops it.
  [[nodiscard]] virtual Result<std::vector<bool>> check(std::string_view request,
                                                        const std::vector<std::string>& passages) = 0;
};

}  // namespace knowledge_core::reranking

namespace knowledge_core {
using reranking::ExternalCheck;
}  // namespace knowledge_core
