// The two models loaded in this process from the state folder's installed
// files: what the host's slots load, and the client's fallback when the
// host is not used.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "embedding/model.h"
#include "embedding/model_files.h"
#include "error.h"
#include "model_host/host.h"

namespace knowledge_core::model_host {

[[nodiscard]] Result<std::unique_ptr<TextEmbedder>> load_local_embedder(const std::filesystem::path& state,
                                                                        const embedding::model::EmbedderSpec& spec);
[[nodiscard]] Result<std::unique_ptr<Judge>> load_local_judge(const std::filesystem::path& state,
                                                             const embedding::model::JudgeSpec& spec);

// The host's models: shared slots that load on first use and unload after
// `idle` without use.
HostModels local_host_models(const std::filesystem::path& state, std::chrono::milliseconds idle);

}  // namespace knowledge_core::model_host
