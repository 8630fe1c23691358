// The one entry of the web interface into the native side: a named command
// with a JSON object of arguments, answered once through a callback.
//
//   Dispatcher commands(std::move(services));
//   commands.call_text("read_note", R"({"vaultId":"…","path":"a.md"})",
//                      [](Answer a) { /* hop to the window's thread, resolve or reject */ }, channels);
//
// Inline commands answer before call() returns, on the caller's thread;
// the others answer later from a blocking-pool thread. Calls are never
// queued or ordered against each other.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/environment.h"
#include "commands/open_vaults.h"
#include "commands/seams.h"
#include "commands/semantic_state.h"
#include "commands/wire.h"
#include "embedding/model_files.h"
#include "error.h"

namespace mindloft::desktop {

struct Answer {
  enum class Kind {
    result,   // `value` is the result (null for none; bytes as a binary value)
    error,    // `value` is {"code","message","retryable"}
    refused,  // an argument was missing or of the wrong type; `refusal` names command and key
  };
  Kind kind = Kind::result;
  Json value;
  std::string refusal;

  static Answer of(Json result);
  static Answer failure(const kc::VaultError& e);
  static Answer refused(std::string text);
  bool ok() const { return kind == Kind::result; }
  // The result or the error record as compact JSON; the refusal text as a
  // JSON string.
  std::string text() const;
};

using Reply = std::function<void(Answer)>;
// Turns the value of an "onProgress" argument into the channel the
// interface made for this call; nullopt when the value names none.
using ChannelFactory = std::function<std::optional<Channel>(const Arguments& value)>;

// Where the commands find what is not in their arguments. The defaults are
// the program's; tests point them at temporary folders and local servers.
struct Settings {
  // The state folder; absent: platform::local_state_dir().
  std::optional<std::filesystem::path> state_folder;
  // The two models' records (where their files come from).
  kc::embedding::model::ModelRecord embedder_model = kc::embedding::model::embedder_spec().record;
  kc::embedding::model::ModelRecord judge_model = kc::embedding::model::judge_spec().record;
  // The OpenRouter API base the key check talks to.
  std::string external_api = "https://openrouter.ai/api/v1";
  // The folder that holds the headless program "mindloft"; absent: the
  // folder of this program's executable.
  std::optional<std::filesystem::path> program_folder;
  // The agents' discovery environment before the login shell completes it.
  std::function<kc::Result<kc::agents::Environment>()> environment = kc::agents::Environment::current;
  // The completion by the login shell.
  std::function<kc::agents::Environment(kc::agents::Environment)> login_shell =
      kc::agents::Environment::with_login_shell;
};

// The agents' discovery environment, filled by the first agent command that
// builds one and kept for the life of the process; a failure is not kept.
struct AgentEnvironmentCache {
  std::mutex mu;
  std::optional<kc::agents::Environment> value;
};

// The program's shared records (one of each for the life of the process).
struct Services {
  OpenVaults vaults;
  SemanticState semantic;
  std::shared_ptr<FolderPicker> picker;  // null: the dialog step fails
  std::shared_ptr<Updater> updater;      // null: "UPDATE_UNAVAILABLE"
  Settings settings;
  AgentEnvironmentCache agent_environment;
};

class Dispatcher {
 public:
  explicit Dispatcher(std::unique_ptr<Services> services);
  // Waits for every command still running.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Whether `name` is one of the commands (exact, case-sensitive).
  static bool offers(std::string_view name);

  // Handles one call: false when no command has that name (nothing ran,
  // `reply` is never called); else `reply` is called exactly once. A null
  // or missing argument object counts as an empty one.
  bool call(std::string_view name, const Arguments& args, Reply reply, const ChannelFactory& channels = {});
  // The same with the arguments as JSON text (byte arrays read as binary);
  // unreadable text is refused.
  bool call_text(std::string_view name, std::string_view args, Reply reply, const ChannelFactory& channels = {});

  Services& services() { return *services_; }

 private:
  struct State;
  std::unique_ptr<Services> services_;
  std::unique_ptr<State> state_;
};

}  // namespace mindloft::desktop
