// Installing a model file, and what a crash after each step leaves:
//   1. take the model's install lock         (released by the kernel on any exit)
//   2. GET the file; on an accepted status,
//      create "<file>.partial" afresh          crash: a partial the next attempt replaces
//   3. stream 64 KiB pieces into it, hashing  crash: the same
//   4. fsync the partial, compare the digest  crash: the same; a mismatch deletes it
//   5. rename it to "<file>"                  crash: the rename happened whole or not at all
//   6. fsync the model folder                 makes the rename durable
// The installed test looks at final names only, so it never sees half a file.
#include "embedding/model_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <numeric>

#include "embedding/model.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/sha256.h"
#include "text/unicode.h"

namespace knowledge_core::embedding::model {

namespace {

namespace http = platform::http;

constexpr std::size_t kHashBlockBytes = 1 << 20;

constexpr std::string_view kNoFolderMessage = "모델 폴더를 찾지 못했습니다.";
constexpr std::string_view kBusyMessage = "다른 곳에서 이 모델을 설치하거나 지우는 중입니다. 끝난 뒤 다시 시도하세요.";
constexpr std::string_view kRequestFailedMessage = "모델을 내려받지 못했습니다. 네트워크 연결을 확인하세요.";
constexpr std::string_view kBodyFailedMessage = "모델을 내려받는 중 연결이 끊겼습니다. 다시 시도하세요.";
constexpr std::string_view kCancelledMessage = "모델 설치를 취소했습니다.";
constexpr std::string_view kDigestMessage = "내려받은 모델이 기대한 파일과 다릅니다. 설치하지 않았습니다.";

VaultError unavailable(std::string_view message) { return vault::error(code::semantic_unavailable, message); }

struct PinnedFile {
  std::string_view name;
  std::string_view hub_path;
  std::string_view sha256;
  std::uint64_t bytes;
};

// The hub's LFS object ids and sizes of the files at the pinned revisions.
constexpr PinnedFile kEmbedderFiles[] = {
    {kModelFileName, "/intfloat/multilingual-e5-small/resolve/614241f622f5/onnx/model.onnx",
     "ca456c06b3a9505ddfd9131408916dd79290368331e7d76bb621f1cba6bc8665", 470'268'510},
    {kTokenizerFileName, "/intfloat/multilingual-e5-small/resolve/614241f622f5/tokenizer.json",
     "0b44a9d7b51c3c62626640cda0e2c2f70fdacdc25bbbd68038369d14ebdf4c39", 17'082'730},
};
constexpr PinnedFile kJudgeFiles[] = {
    {kModelFileName, "/onnx-community/bge-reranker-v2-m3-ONNX/resolve/6f5ff6529851/onnx/model_int8.onnx",
     "912fc1215c2dbff6499700534bd8d31253af01573861abbfc43afd1fab6cce5d", 570'727'094},
    {kTokenizerFileName, "/onnx-community/bge-reranker-v2-m3-ONNX/resolve/6f5ff6529851/tokenizer.json",
     "8bf8afbfd11306bd872018c53bfdf2e160a56f8edbcf49933324404791c148d3", 17'082'900},
};

template <std::size_t N>
std::vector<ModelFile> at_hub(const PinnedFile (&pinned)[N]) {
  std::string hub = hub_endpoint();
  std::vector<ModelFile> files;
  for (const auto& p : pinned)
    files.push_back(ModelFile{std::string(p.name), hub + std::string(p.hub_path), std::string(p.sha256), p.bytes});
  return files;
}

std::uint64_t total_bytes(const std::vector<ModelFile>& files) {
  return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const ModelFile& f) { return sum + f.bytes; });
}

// One file: GET, stream into "<name>.partial" while hashing, then verify and
// rename. `done` counts the bytes of the whole model so far.
Result<void> download(const fs::path& dir, const ModelFile& file, std::uint64_t& done, std::uint64_t total,
                      const Progress& progress, const FetchOptions& options) {
  const fs::path partial = dir / (file.name + ".partial");
  platform::Fd out;
  platform::Sha256 sha;
  std::optional<VaultError> file_error;
  bool cancelled = false;

  auto start_partial = [&](long status) {
    if (status < 200 || status > 299) return false;
    // A left-over partial is replaced, never written through: it may be a
    // link that someone put there.
    if (auto removed = platform::remove_file(partial); !removed && !platform::is_not_found(removed.error())) {
      file_error = removed.error();
      return false;
    }
    auto fd = platform::open(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
    if (!fd) {
      file_error = fd.error();
      return false;
    }
    out = std::move(*fd);
    return true;
  };
  auto write_piece = [&](std::string_view piece) {
    if (auto written = platform::write_all(out, piece); !written) {
      file_error = written.error();
      return false;
    }
    sha.update(piece);
    done += piece.size();
    if (!progress(std::min(done, total), total)) {
      cancelled = true;
      return false;
    }
    return true;
  };

  http::Options limits{.connect_timeout = options.connect_timeout,
                       .body_timeout = options.body_timeout,
                       .stall_timeout = options.stall_timeout,
                       .max_redirects = options.max_redirects,
                       .max_body_bytes = file.bytes};
  auto status = http::transfer(http::Request{.url = file.url}, limits, start_partial, write_piece);
  if (!status) {
    out.reset();
    if (cancelled) {
      (void)platform::remove_file(partial);  // a partial left behind is replaced by the next attempt anyway
      return std::unexpected(unavailable(kCancelledMessage));
    }
    // A partial left after a write error or a broken body is replaced by
    // the next attempt; downloads never resume.
    if (file_error) return std::unexpected(*file_error);
    return std::unexpected(unavailable(status.error().in_body ? kBodyFailedMessage : kRequestFailedMessage));
  }

  KC_TRY(platform::sync(out));  // step 4
  out.reset();
  if (sha.hex() != file.sha256) {
    (void)platform::remove_file(partial);  // a partial left behind is replaced by the next attempt anyway
    return std::unexpected(unavailable(kDigestMessage));
  }
  KC_TRY(platform::rename(partial, dir / file.name));  // step 5
  return platform::sync_directory(dir);                // step 6
}

}  // namespace

std::string ModelStatus::serialize() const { return json::dump(to_json()); }

json::Record ModelStatus::to_json() const {
  json::Record j = json::Record::object();
  j["name"] = name;
  j["generation"] = generation;
  j["license"] = license;
  j["installed"] = installed;
  j["downloadBytes"] = download_bytes;
  return j;
}

std::string hub_endpoint() {
  const char* set = std::getenv("HF_ENDPOINT");
  std::string hub = set && *set ? set : std::string(kDefaultHub);
  while (hub.ends_with('/')) hub.pop_back();
  return hub;
}

EmbedderSpec embedder_spec() {
  return EmbedderSpec{
      .record = {.name = "multilingual-e5-small",
                 .generation = std::string(kEmbedderGeneration),
                 .license = "MIT",
                 .files = at_hub(kEmbedderFiles)},
      .query_prefix = "query: ",
      .passage_prefix = "passage: ",
      .dimensions = 384,
      .max_tokens = 512,
  };
}

JudgeSpec judge_spec() {
  return JudgeSpec{
      .record = {.name = "bge-reranker-v2-m3-int8",
                 .generation = std::string(kJudgeGeneration),
                 .license = "Apache-2.0",
                 .files = at_hub(kJudgeFiles)},
      .max_tokens = 512,
  };
}

fs::path models_folder(const fs::path& state) { return state / "models"; }

fs::path model_folder(const fs::path& state, const ModelRecord& record) {
  return models_folder(state) / record.name;
}

std::optional<InstalledFiles> installed_files(const fs::path& state, const ModelRecord& record) {
  fs::path dir = model_folder(state, record);
  if (!present(dir, record.files)) return std::nullopt;
  return InstalledFiles{dir / kModelFileName, dir / kTokenizerFileName};
}

ModelStatus status_of(const fs::path& state, const ModelRecord& record) {
  return ModelStatus{
      .name = record.name,
      .generation = record.generation,
      .license = record.license,
      .installed = present(model_folder(state, record), record.files),
      .download_bytes = static_cast<double>(total_bytes(record.files)),
  };
}

ModelStatus installed(const fs::path& state) { return installed_for(state, embedder_spec()); }

ModelStatus installed_for(const fs::path& state, const EmbedderSpec& spec) { return status_of(state, spec.record); }

Result<ModelStatus> install_for(const fs::path& state, const ModelRecord& record, const Progress& progress,
                                const FetchOptions& options) {
  KC_TRY(fetch(model_folder(state, record), record.files, progress, options));
  return status_of(state, record);
}

Result<ModelStatus> install(const fs::path& state, const Progress& progress) {
  return install_for(state, embedder_spec().record, progress);
}

Result<void> fetch(const fs::path& dir, const std::vector<ModelFile>& files, const Progress& progress,
                   const FetchOptions& options) {
  auto lock = KC_TRY(lock_model(dir));  // held until we return, whatever the outcome
  KC_TRY(platform::create_directories(dir));
  const std::uint64_t total = total_bytes(files);
  std::uint64_t done = 0;
  for (const auto& file : files) {
    fs::path target = dir / file.name;
    if (auto m = platform::metadata(target, true); m || !platform::is_not_found(m.error())) {
      if (KC_TRY(digest(target)) == file.sha256) {
        done += file.bytes;
        (void)progress(std::min(done, total), total);  // nothing is left to cancel for this file
        continue;
      }
    }
    KC_TRY(download(dir, file, done, total, progress, options));
  }
  return {};
}

Result<std::string> digest(const fs::path& file) {
  auto fd = KC_TRY(platform::open(file, O_RDONLY));
  platform::Sha256 sha;
  auto block = std::make_unique<char[]>(kHashBlockBytes);
  for (;;) {
    std::size_t n = KC_TRY(platform::read_some(fd, block.get(), kHashBlockBytes));
    if (n == 0) return sha.hex();
    sha.update(std::string_view(block.get(), n));
  }
}

Result<platform::FileLock> lock_model(const fs::path& dir) {
  fs::path folder = dir.has_filename() ? dir : dir.parent_path();  // "models/x/" names x too
  std::string name = folder.filename().string();
  fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  if (name.empty() || name == "." || name == "..") return std::unexpected(vault::error(code::invalid_path, kNoFolderMessage));
  KC_TRY(platform::create_directories(parent));
  auto lock = KC_TRY(platform::FileLock::try_acquire(parent / (text::utf8_lossy(name) + ".lock")));
  if (!lock) return std::unexpected(vault::error(code::busy, kBusyMessage));
  return std::move(*lock);
}

bool present(const fs::path& dir, const std::vector<ModelFile>& files) {
  return std::all_of(files.begin(), files.end(), [&](const ModelFile& f) {
    auto m = platform::metadata(dir / f.name, true);
    return m && m->is_file() && m->size == f.bytes;
  });
}

Result<void> remove_model_folder(const fs::path& dir) { return platform::remove_all(dir); }

}  // namespace knowledge_core::embedding::model
