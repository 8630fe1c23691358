#include "reranking/model_files.h"

namespace knowledge_core::reranking::model {

namespace files = embedding::model;

ModelStatus installed(const std::filesystem::path& state) {
  return files::status_of(state, files::judge_spec().record);
}

Result<ModelStatus> install(const std::filesystem::path& state, const Progress& progress) {
  return files::install_for(state, files::judge_spec().record, progress);
}

}  // namespace knowledge_core::reranking::model
