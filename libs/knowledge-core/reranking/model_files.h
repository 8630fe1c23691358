// The judge model's files. Its record, and the machinery that downloads and
// checks any model, live with the embedding model's (embedding/model_files.h).
#pragma once

#include <filesystem>

#include "embedding/model_files.h"

namespace knowledge_core::reranking::model {

using embedding::model::ModelStatus;
using embedding::model::Progress;

// The judge's status in the state folder; never fails, creates nothing.
ModelStatus installed(const std::filesystem::path& state);

// Downloads and verifies the judge's files; on success its new status.
[[nodiscard]] Result<ModelStatus> install(const std::filesystem::path& state, const Progress& progress);

}  // namespace knowledge_core::reranking::model
