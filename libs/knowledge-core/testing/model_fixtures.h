// The small generated models of testing/models (scripts/make-model-fixtures):
// a Unigram tokenizer with its sentencepiece oracle table, an embedder and a
// judge with the real models' inputs and outputs, and records that name
// them under the real models' folder names and identities.
#pragma once

#include <filesystem>

#include "embedding/model_files.h"

namespace knowledge_core::testing {

std::filesystem::path model_fixtures();

// The embedding model's spec with the small model's files (their sizes and
// digests), so `installed_for` and loading accept the small model.
embedding::model::EmbedderSpec tiny_embedder_spec();
embedding::model::JudgeSpec tiny_judge_spec();

// Copies the small model's files into <state>/models/<name>/.
void install_tiny_embedder(const std::filesystem::path& state);
void install_tiny_judge(const std::filesystem::path& state);

}  // namespace knowledge_core::testing
