// model status, install and remove: the two local models in the state
// folder. No vault is opened.
#include "cli/model_commands.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/commands.h"
#include "cli/support.h"
#include "cli/entry.h"
#include "model_host/client.h"
#include "model_host/host.h"
#include "platform/process.h"
#include "platform/state_dir.h"

namespace mindloft::cli {

namespace {

namespace kc = knowledge_core;
namespace files = kc::embedding::model;

std::optional<ModelRecords>& records_in_place() {
  static std::optional<ModelRecords> records;
  return records;
}

const files::ModelRecord& chosen(const Invocation& in, const ModelRecords& records) {
  return in.flag("judge") ? records.judge : records.embedder;
}

Result<void> print(const Invocation& in, Io& io, const files::ModelStatus& status) {
  if (in.json()) return print_json(io, status.to_json());
  std::string state = status.installed        ? "installed"
                      : in.flag("judge") ? "not installed — run `mindloft model install --judge`"
                                         : "not installed — run `mindloft model install`";
  return io.out(status.name + " (" + status.license + "): " + state + "\n");
}

}  // namespace

ModelRecords model_records() {
  if (records_in_place()) return *records_in_place();
  return ModelRecords{files::embedder_spec().record, files::judge_spec().record};
}

ScopedModelRecords::ScopedModelRecords(ModelRecords records) { records_in_place() = std::move(records); }

ScopedModelRecords::~ScopedModelRecords() { records_in_place().reset(); }

bool DownloadProgress::operator()(std::uint64_t done, std::uint64_t total) {
  std::uint64_t percentage = done * 100 / std::max<std::uint64_t>(total, 1);
  std::uint64_t step = percentage / 5;
  if (step != last_step_) {
    last_step_ = step;
    io_.err("모델 내려받는 중 " + std::to_string(percentage) + "%\n");
  }
  return true;
}

Result<void> run_model_status(const Invocation& in, Io& io) {
  auto state = KC_TRY(kc::platform::local_state_dir());
  return print(in, io, files::status_of(state, chosen(in, model_records())));
}

Result<void> run_model_install(const Invocation& in, Io& io) {
  auto state = KC_TRY(kc::platform::local_state_dir());
  DownloadProgress progress(io);
  auto status = KC_TRY(files::install_for(state, chosen(in, model_records()), std::ref(progress)));
  return print(in, io, status);
}

Result<void> run_model_remove(const Invocation& in, Io& io) {
  auto state = KC_TRY(kc::platform::local_state_dir());
  auto status = KC_TRY(kc::model_host::remove_model(state, chosen(in, model_records())));
  return print(in, io, status);
}

Result<void> run_model_host(const Invocation& in, Io& io) {
  kc::model_host::HostTimings timings;
  // Tests shorten the idle time of a host they start through the client.
  if (auto ms = kc::platform::environment_variable("MLF_MODEL_HOST_IDLE_MS")) {
    long long value = 0;
    auto [end, ec] = std::from_chars(ms->data(), ms->data() + ms->size(), value);
    if (ec == std::errc{} && end == ms->data() + ms->size() && value > 0)
      timings.idle = std::chrono::milliseconds(value);
  }
  auto served = kc::model_host::serve(*in.path_of("state"), timings);
  int status = 0;
  if (!served) {
    io.err(served.error().text() + "\n");
    status = exit_status(served.error().code);
  }
  // Connection threads may still be running: the process ends here, without
  // running destructors under them.
  ::_exit(status);
}

}  // namespace mindloft::cli
