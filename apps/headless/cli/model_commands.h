// What the `model` commands share with their tests: the records they manage
// and the progress line of a download.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

#include "cli/io.h"
#include "embedding/model_files.h"

namespace mindloft::cli {

// The two local models `model` manages.
struct ModelRecords {
  knowledge_core::embedding::model::ModelRecord embedder;
  knowledge_core::embedding::model::ModelRecord judge;
};

// The pinned models (file URLs under the hub endpoint as it is now), unless
// a test put others in place.
ModelRecords model_records();

// In-process tests only: the records of small generated models, for as long
// as the guard lives.
class ScopedModelRecords {
 public:
  explicit ScopedModelRecords(ModelRecords records);
  ~ScopedModelRecords();
  ScopedModelRecords(const ScopedModelRecords&) = delete;
  ScopedModelRecords& operator=(const ScopedModelRecords&) = delete;
};

// The progress function of `install`: "모델 내려받는 중 {}%" on standard
// error whenever the percentage enters a new five-percent step (the first
// report always prints); always goes on.
class DownloadProgress {
 public:
  explicit DownloadProgress(const Io& io) : io_(io) {}
  bool operator()(std::uint64_t done, std::uint64_t total);

 private:
  const Io& io_;
  std::uint64_t last_step_ = std::numeric_limits<std::uint64_t>::max();
};

}  // namespace mindloft::cli
