#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace knowledge_core::platform {

namespace {

using Clock = std::chrono::steady_clock;

// After the child has ended, how long a grandchild that still holds the
// pipes may keep us reading. Not cut short by the time-out: what the child
// wrote before it ended is still in the pipes.
constexpr std::chrono::milliseconds kLingerAfterExit{200};

std::unexpected<VaultError> fail(int e) { return std::unexpected(vault::fs_error(e)); }

ExitStatus decode(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) s.code = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) s.signal = WTERMSIG(wait_status);
  return s;
}

// "NAME=value" strings for the child: ours, changed as the spec says.
std::vector<std::string> child_environment(const ProcessSpec& spec) {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) vars.emplace_back(*e);
  for (const auto& [name, value] : spec.env) {
    std::string prefix = name + "=";
    std::erase_if(vars, [&](const std::string& v) { return v.starts_with(prefix); });
    if (value) vars.push_back(prefix + *value);
  }
  return vars;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

struct SpawnAttributes {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

// Reads what is there now; false at end of stream or on a read error (what
// was read is kept either way).
bool read_some(int fd, std::string& into, std::size_t limit, bool& truncated) {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    std::size_t room = limit > into.size() ? limit - into.size() : 0;
    std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    into.append(buf.data(), keep);
    if (keep < static_cast<std::size_t>(n)) truncated = true;
    return true;
  }
}

}  // namespace

Result<Process> Process::spawn(const ProcessSpec& spec, Output output) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
  };
  if (output == Output::pipes) {
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      int e = errno;
      close_all();
      return fail(e);
    }
  }

  SpawnAttributes sa;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  posix_spawn_file_actions_addopen(&sa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (output == Output::pipes) {
    // dup2 clears close-on-exec on the copies; the originals close at exec.
    posix_spawn_file_actions_adddup2(&sa.actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sa.actions, err_pipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&sa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&sa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&sa.actions, spec.working_dir->c_str());

  std::vector<std::string> argv_strings{spec.program.string()};
  argv_strings.insert(argv_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<std::string> env_strings = child_environment(spec);
  auto argv = pointers(argv_strings);
  auto envp = pointers(env_strings);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, spec.program.c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) {
    close_all();
    return fail(rc);
  }
  if (output == Output::null) return Process(pid, -1, -1);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  return Process(pid, out_pipe[0], err_pipe[0]);
}

Process::Process(Process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      status_(std::move(o.status_)) {}

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    status_ = std::move(o.status_);
  }
  return *this;
}

Process::~Process() { release(); }

void Process::release() {
  close_pipes();
  if (pid_ > 0) {
    kill_group();
    // Reaping a killed child; an error here leaves nothing we could do.
    (void)wait();
  }
}

void Process::close_pipes() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  out_ = err_ = -1;
}

Result<std::optional<ExitStatus>> Process::try_wait() {
  if (status_) return status_;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno);
    if (r == 0) return std::optional<ExitStatus>();
    status_ = decode(ws);
    pid_ = -1;
    return status_;
  }
}

Result<ExitStatus> Process::wait() {
  if (status_) return *status_;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno);
    status_ = decode(ws);
    pid_ = -1;
    return *status_;
  }
}

void Process::kill_group() {
  // While the child is not reaped its pid names its group, so this cannot
  // reach a group that reused the number. A group already gone is fine.
  if (pid_ > 0) ::killpg(pid_, SIGKILL);
}

Result<RunResult> run(const ProcessSpec& spec, const RunLimits& limits) {
  auto child = KC_TRY(Process::spawn(spec, Output::pipes));
  RunResult result;
  const auto deadline = Clock::now() + limits.timeout;
  std::optional<Clock::time_point> reading_ends;  // set once the child has ended
  bool out_open = true, err_open = true;

  for (;;) {
    if (!reading_ends) {
      auto ended = KC_TRY(child.try_wait());
      if (ended) {
        result.status = *ended;
        reading_ends = Clock::now() + kLingerAfterExit;
      } else if (Clock::now() > deadline) {
        child.close_pipes();
        child.kill_group();
        result.timed_out = true;
        result.status = KC_TRY(child.wait());
        return result;
      }
    }
    auto now = Clock::now();
    if (reading_ends && ((!out_open && !err_open) || now >= *reading_ends)) break;

    // Sleep in the poll: until output comes, the next status check, or the end.
    auto until = reading_ends ? *reading_ends : deadline;
    auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count() + 1;
    int timeout_ms = static_cast<int>(std::clamp<long long>(left_ms, 0, limits.poll_interval.count()));
    pollfd fds[2];
    nfds_t n = 0;
    if (out_open) fds[n++] = {child.stdout_fd(), POLLIN, 0};
    if (err_open) fds[n++] = {child.stderr_fd(), POLLIN, 0};
    int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0 && errno != EINTR) return fail(errno);
    for (nfds_t i = 0; ready > 0 && i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == child.stdout_fd())
        out_open = read_some(fds[i].fd, result.out, limits.output_limit, result.out_truncated);
      else
        err_open = read_some(fds[i].fd, result.err, limits.output_limit, result.err_truncated);
    }
  }
  return result;
}

std::optional<std::string> environment_variable(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

Result<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.value());
  return p;
}

pid_t current_process() { return ::getpid(); }

}  // namespace knowledge_core::platform
