// Child processes and what this process knows about itself.
//
// A child is started with posix_spawn in a session of its own, so that the
// child and everything it starts form one process group: ending that group
// at a time-out ends grandchildren too, and no child can read our terminal.
// Its standard input is always the null device. Signal dispositions and the
// signal mask are reset to their defaults in the child (this process ignores
// SIGPIPE; a child should not inherit that).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.h"

namespace knowledge_core::platform {

namespace fs = std::filesystem;

struct ProcessSpec {
  fs::path program;               // run as given; PATH is not searched
  std::vector<std::string> args;  // after argv[0], which is `program`
  // Changes to this process's environment for the child, in order: a value
  // sets the variable, nullopt removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::optional<fs::path> working_dir;  // else this process's
};

struct ExitStatus {
  std::optional<int> code;    // exited normally with this status
  std::optional<int> signal;  // ended by this signal

  bool success() const { return code == 0; }
};

// Where a spawned child's standard output and error go.
enum class Output { null, pipes };

// A started child. Dropped before it was reaped, its whole group is killed
// and it is reaped, so no child outlives its handle by accident; a caller
// that wants a child to live on keeps the handle (for example on a thread
// that waits for it).
class Process {
 public:
  [[nodiscard]] static Result<Process> spawn(const ProcessSpec& spec, Output output);

  Process(Process&& o) noexcept;
  Process& operator=(Process&& o) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  pid_t pid() const { return pid_; }
  // The read ends of the child's standard output and error (Output::pipes),
  // else -1. They stay owned by the handle.
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_pipes();

  // Without blocking: the status once the child has ended (it is then reaped).
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends.
  [[nodiscard]] Result<ExitStatus> wait();
  // SIGKILL to the child's whole process group; nothing once it was reaped.
  void kill_group();

 private:
  Process(pid_t pid, int out, int err) : pid_(pid), out_(out), err_(err) {}
  void release();

  pid_t pid_ = -1;  // -1 once reaped
  int out_ = -1;
  int err_ = -1;
  std::optional<ExitStatus> status_;
};

struct RunLimits {
  std::chrono::milliseconds timeout{30'000};
  // Bytes kept of each stream; the rest is read and dropped, so a child that
  // writes without end never blocks on a full pipe.
  std::size_t output_limit = 1 << 20;
  // How often the child's status is asked while its output is awaited.
  std::chrono::milliseconds poll_interval{25};
};

struct RunResult {
  std::string out;  // the bytes as written, up to the limit
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  // Still running after the time-out: the group was killed and the child
  // reaped; `status` then tells the signal.
  bool timed_out = false;
  ExitStatus status;
};

// Runs a child to its end or to the time-out, collecting its output.
// Once the child has ended, output is read on until both pipes close, but a
// grandchild that keeps them open is not waited for past a short grace: it
// lives on, no longer read from.
[[nodiscard]] Result<RunResult> run(const ProcessSpec& spec, const RunLimits& limits);

// The value of one variable of this process's environment.
std::optional<std::string> environment_variable(std::string_view name);

// The path of this program's own executable file.
[[nodiscard]] Result<fs::path> current_executable();

// This process's id (a forked child's differs from its parent's).
pid_t current_process();

}  // namespace knowledge_core::platform
