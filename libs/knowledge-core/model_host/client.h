// The client side of the model host: reaching the host of a state folder,
// starting it when nobody answers, and the two model types that run either
// through the host or, when it cannot be used, in this process.
//
//   auto embedder = model_host::embedder(state, program);   // Remote or Local
//   auto vectors = embedder->embed({"질문"}, true);
//
// "MLF_MODEL_HOST=off" keeps every model in the calling process.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "embedding/model.h"
#include "embedding/model_files.h"
#include "error.h"
#include "model_host/protocol.h"

namespace knowledge_core::model_host {

namespace fs = std::filesystem;

// Shortened by tests; the defaults are the client's own.
struct ClientTimings {
  std::chrono::milliseconds start_wait{10'000};    // for a started host to answer
  std::chrono::milliseconds poll{20};              // between connection tries meanwhile
  std::chrono::milliseconds restart{1'000};        // least time between two starts
  std::chrono::milliseconds read{300'000};         // for a reply to a model request
  std::chrono::milliseconds write{30'000};
  // Hello and quit are answered at once by any working host: a host that
  // does not costs this much, not the model request's limit.
  std::chrono::milliseconds short_exchange{2'000};
  std::chrono::milliseconds after_quit{200};       // pause after asking a mismatching host to quit
  // The second hello after a mismatch waits this long for a host it started.
  std::chrono::milliseconds retry_start_wait{2'000};
};

// The address of one host and the way to start it; holds nothing else.
class ModelHost {
 public:
  ModelHost(fs::path state, fs::path program, ClientTimings timings = {});

  // One request, starting the host when nobody answers. A Failed reply is
  // the host's error, unchanged.
  [[nodiscard]] Result<Reply> call(const Request& request) const;

  const fs::path& state() const { return state_; }
  const fs::path& program() const { return program_; }
  const ClientTimings& timings() const { return timings_; }

 private:
  friend std::optional<ModelHost> host_for_with(const fs::path&, const std::optional<fs::path>&, const ClientTimings&);
  [[nodiscard]] Result<Reply> call_within(const Request& request, std::chrono::milliseconds start_wait,
                                          std::chrono::milliseconds read, std::chrono::milliseconds write) const;
  [[nodiscard]] Result<void> start() const;

  fs::path state_;
  fs::path program_;
  ClientTimings timings_;
};

// A host that answered the handshake with this build's protocol and both
// model identities; none when the host is not to be used (no program,
// MLF_MODEL_HOST=off, a host that cannot be reached or is of another build).
std::optional<ModelHost> host_for(const fs::path& state, const std::optional<fs::path>& program);
std::optional<ModelHost> host_for_with(const fs::path& state, const std::optional<fs::path>& program,
                                       const ClientTimings& timings);

// Asks the running host, if any, to quit; never starts one, never fails.
void stop(const fs::path& state, std::chrono::milliseconds limit = std::chrono::milliseconds{2'000});

// The embedding model through the host, or loaded here.
class HostedEmbedder : public TextEmbedder {
 public:
  explicit HostedEmbedder(ModelHost remote) : model_(std::move(remote)) {}
  explicit HostedEmbedder(std::unique_ptr<TextEmbedder> local) : model_(std::move(local)) {}

  bool remote() const { return std::holds_alternative<ModelHost>(model_); }
  std::string generation() const override;
  std::size_t dimensions() const override;
  [[nodiscard]] Result<std::vector<embedding::Vector>> embed(const std::vector<std::string>& texts, bool is_query) override;

 private:
  std::variant<ModelHost, std::unique_ptr<TextEmbedder>> model_;
};

// The judge model through the host, or loaded here.
class HostedJudge : public Judge {
 public:
  explicit HostedJudge(ModelHost remote) : model_(std::move(remote)) {}
  explicit HostedJudge(std::unique_ptr<Judge> local) : model_(std::move(local)) {}

  bool remote() const { return std::holds_alternative<ModelHost>(model_); }
  std::string generation() const override;
  [[nodiscard]] Result<std::vector<float>> score(std::string_view request, const std::vector<std::string>& passages) override;

 private:
  std::variant<ModelHost, std::unique_ptr<Judge>> model_;
};

// How a model is loaded in this process when the host is not used.
using LocalEmbedderLoader = std::function<Result<std::unique_ptr<TextEmbedder>>(const fs::path& state)>;
using LocalJudgeLoader = std::function<Result<std::unique_ptr<Judge>>(const fs::path& state)>;

// Fails when the model is not installed (no host is started for it); else
// the host when host_for gives one, else the model loaded here.
[[nodiscard]] Result<HostedEmbedder> embedder(const fs::path& state, const std::optional<fs::path>& program);
[[nodiscard]] Result<HostedJudge> judge(const fs::path& state, const std::optional<fs::path>& program);
[[nodiscard]] Result<HostedEmbedder> embedder_with(const fs::path& state, const std::optional<fs::path>& program,
                                                   const embedding::model::ModelRecord& record,
                                                   const LocalEmbedderLoader& load, const ClientTimings& timings);
[[nodiscard]] Result<HostedJudge> judge_with(const fs::path& state, const std::optional<fs::path>& program,
                                             const embedding::model::ModelRecord& record,
                                             const LocalJudgeLoader& load, const ClientTimings& timings);

// Deletes a model folder under its install lock, after asking the host to
// quit (both its models unload with it). Only the folder itself goes; a
// link in it is removed, never followed.
[[nodiscard]] Result<void> remove_folder(const fs::path& state, const fs::path& model_folder);
// remove_folder on the model's folder, then its status.
[[nodiscard]] Result<embedding::model::ModelStatus> remove_model(const fs::path& state,
                                                                 const embedding::model::ModelRecord& record);
[[nodiscard]] Result<embedding::model::ModelStatus> remove_embedder(const fs::path& state);
[[nodiscard]] Result<embedding::model::ModelStatus> remove_judge(const fs::path& state);

}  // namespace knowledge_core::model_host
