#include "testing/model_fixtures.h"

#include <stdexcept>

namespace knowledge_core::testing {

namespace fs = std::filesystem;
namespace files = embedding::model;

namespace {

files::ModelFile file_of(const fs::path& source, std::string name) {
  auto digest = files::digest(source);
  if (!digest) throw std::runtime_error("cannot read " + source.string());
  return files::ModelFile{.name = std::move(name), .url = "http://127.0.0.1/unused/" + source.filename().string(),
                          .sha256 = *digest, .bytes = fs::file_size(source)};
}

void install(const fs::path& state, const files::ModelRecord& record, const fs::path& model) {
  fs::path folder = files::model_folder(state, record);
  fs::create_directories(folder);
  fs::copy_file(model, folder / files::kModelFileName, fs::copy_options::overwrite_existing);
  fs::copy_file(model_fixtures() / "tokenizer.json", folder / files::kTokenizerFileName,
                fs::copy_options::overwrite_existing);
}

}  // namespace

fs::path model_fixtures() { return MINDLOFT_MODEL_FIXTURES; }

files::EmbedderSpec tiny_embedder_spec() {
  files::EmbedderSpec spec = files::embedder_spec();
  spec.record.files = {file_of(model_fixtures() / "embedder.onnx", std::string(files::kModelFileName)),
                       file_of(model_fixtures() / "tokenizer.json", std::string(files::kTokenizerFileName))};
  return spec;
}

files::JudgeSpec tiny_judge_spec() {
  files::JudgeSpec spec = files::judge_spec();
  spec.record.files = {file_of(model_fixtures() / "judge.onnx", std::string(files::kModelFileName)),
                       file_of(model_fixtures() / "tokenizer.json", std::string(files::kTokenizerFileName))};
  return spec;
}

void install_tiny_embedder(const fs::path& state) {
  install(state, tiny_embedder_spec().record, model_fixtures() / "embedder.onnx");
}

void install_tiny_judge(const fs::path& state) {
  install(state, tiny_judge_spec().record, model_fixtures() / "judge.onnx");
}

}  // namespace knowledge_core::testing
