// The files of the two local models: their pinned records, download and
// verification, the per-model install lock, and the installed test.
//
// Layout under the state folder:
//   <state>/models/<name>.lock              install lock; created on first use, never deleted
//   <state>/models/<name>/<file>            a model file; arrives only by rename, after its digest matched
//   <state>/models/<name>/<file>.partial    a download in progress, or left by an interrupted one
//
// Loading an installed model (no lock needed: files only ever appear whole):
//   namespace model = embedding::model;
//   if (auto files = model::installed_files(state, model::embedder_spec().record))
//     open_session(files->model, files->tokenizer);
//
// Every operation here runs on the caller's thread and keeps nothing in
// memory between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/lock.h"
#include "text/json.h"

namespace knowledge_core::embedding::model {

namespace fs = std::filesystem;

// One downloadable file of a model.
struct ModelFile {
  std::string name;      // the file's name inside the model folder
  std::string url;       // where it is downloaded from
  std::string sha256;    // expected digest of the whole file, 64 lowercase hex
  std::uint64_t bytes;   // expected size
};

// What both models' records have.
struct ModelRecord {
  std::string name;        // also the model folder's name
  std::string generation;  // identity string of what the model produces
  std::string license;
  std::vector<ModelFile> files;  // "model.onnx", then "tokenizer.json"
};

struct EmbedderSpec {
  ModelRecord record;
  std::string_view query_prefix;    // "query: "
  std::string_view passage_prefix;  // "passage: "
  std::size_t dimensions;
  std::size_t max_tokens;
};

struct JudgeSpec {
  ModelRecord record;
  std::size_t max_tokens;
};

inline constexpr std::string_view kModelFileName = "model.onnx";
inline constexpr std::string_view kTokenizerFileName = "tokenizer.json";
inline constexpr std::string_view kDefaultHub = "https://huggingface.co";

// Where model files come from: $HF_ENDPOINT (the hub clients' own
// convention) without a trailing "/", else kDefaultHub. Downloads refuse
// plain http unless it points at this machine's loopback address.
std::string hub_endpoint();

// The pinned models, their file URLs under hub_endpoint() as it is now.
EmbedderSpec embedder_spec();
JudgeSpec judge_spec();

// Installation state of one model, built fresh on every query.
struct ModelStatus {
  std::string name;
  std::string generation;
  std::string license;
  bool installed = false;
  double download_bytes = 0;  // sum of the expected sizes, installed or not

  // {"name","generation","license","installed","downloadBytes"} in that order.
  json::Record to_json() const;
  std::string serialize() const;
  bool operator==(const ModelStatus&) const = default;
};

// Called on the installing thread with (bytes done, bytes in all), done
// never above all: true goes on, false cancels.
using Progress = std::function<bool(std::uint64_t done, std::uint64_t total)>;

// <state>/models
fs::path models_folder(const fs::path& state);
// <state>/models/<record name>
fs::path model_folder(const fs::path& state, const ModelRecord& record);

struct InstalledFiles {
  fs::path model;      // <model folder>/model.onnx
  fs::path tokenizer;  // <model folder>/tokenizer.json
};
// The paths of an installed model's two files; nullopt when it is not
// installed (by the test of `present`).
std::optional<InstalledFiles> installed_files(const fs::path& state, const ModelRecord& record);

// Status of any record in the state folder; never fails, creates nothing.
ModelStatus status_of(const fs::path& state, const ModelRecord& record);
// The embedding model's status.
ModelStatus installed(const fs::path& state);
ModelStatus installed_for(const fs::path& state, const EmbedderSpec& spec);

// Limits of one download; tests shorten them.
struct FetchOptions {
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds body_timeout{1'800'000};  // one file's body
  std::chrono::milliseconds stall_timeout{60'000};    // no byte for this long
  int max_redirects = 5;
};

// fetch into the record's model folder; on success its new status.
[[nodiscard]] Result<ModelStatus> install_for(const fs::path& state, const ModelRecord& record,
                                              const Progress& progress, const FetchOptions& options = {});
// The embedding model.
[[nodiscard]] Result<ModelStatus> install(const fs::path& state, const Progress& progress);

// Downloads and verifies every file of one model into `dir` under its
// install lock. A file already there with the expected digest costs one
// hash and no request. Each file reaches its own name only after its whole
// content matched the digest; files finished before a failure stay.
[[nodiscard]] Result<void> fetch(const fs::path& dir, const std::vector<ModelFile>& files, const Progress& progress,
                                 const FetchOptions& options = {});

// SHA-256 of a file's whole content, 64 lowercase hex characters.
[[nodiscard]] Result<std::string> digest(const fs::path& file);

// The install lock of the model folder `dir` ("<dir>.lock", parents created):
// held while the returned lock lives. One try: "BUSY" when another process
// or another call holds it.
[[nodiscard]] Result<platform::FileLock> lock_model(const fs::path& dir);

// Every file exists in `dir` (links followed) with exactly its expected
// size. Metadata only, no digest; an unreadable file counts as absent.
bool present(const fs::path& dir, const std::vector<ModelFile>& files);

// Deletes the model folder and everything in it; a link in it (or in its
// place) is removed, never followed. A missing folder is fine.
// REQUIRES: the model's lock held (lock_model).
[[nodiscard]] Result<void> remove_model_folder(const fs::path& dir);

}  // namespace knowledge_core::embedding::model
