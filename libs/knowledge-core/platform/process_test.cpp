// Child processes run to their end or to a time-out, seen through small
// shell scripts: what they get (arguments, environment, folder, standard
// input, signal dispositions) and what we get back.
#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "testing/temp.h"

namespace knowledge_core::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

ProcessSpec shell(std::string script, std::vector<std::string> args = {}) {
  ProcessSpec spec{.program = "/bin/sh", .args = {"-c", std::move(script), "sh"}};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  return spec;
}

// Running, not a zombie waiting for whoever inherited it.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

pid_t read_pid(const fs::path& file) {
  // The script writes the pid before it does anything else; give it a moment.
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (!alive(pid)) return true;
  return !alive(pid);
}

TEST(Process, RunCollectsBothStreamsAndTheStatus) {
  auto r = run(shell("printf 'out %s\\n' \"$1\"; printf 'err\\n' >&2; exit 3", {"a b"}), {.timeout = 30s});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "out a b\n");
  EXPECT_EQ(r->err, "err\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_FALSE(r->status.success());
  EXPECT_FALSE(r->timed_out);

  auto killed = run(shell("kill -TERM $$"), {.timeout = 30s});
  ASSERT_TRUE(killed);
  EXPECT_EQ(killed->status.signal, SIGTERM);
  EXPECT_FALSE(killed->status.code);
}

TEST(Process, ChildSeesItsEnvironmentFolderAndNullInput) {
  testing::TempDir dir;
  ::setenv("MLF_PROCESS_TEST_DROP", "x", 1);
  ProcessSpec spec = shell("printf '%s|%s|%s|' \"$MLF_A\" \"${MLF_PROCESS_TEST_DROP-unset}\" \"$PWD\"; cat; echo end");
  spec.env = {{"MLF_A", "first"}, {"MLF_A", "second"}, {"MLF_PROCESS_TEST_DROP", std::nullopt}};
  spec.working_dir = dir.path();
  auto r = run(spec, {.timeout = 30s});
  ::unsetenv("MLF_PROCESS_TEST_DROP");
  ASSERT_TRUE(r) << r.error();
  // `cat` met the end of input at once: standard input is the null device.
  EXPECT_EQ(r->out, "second|unset|" + dir.path().string() + "|end\n");
}

TEST(Process, ChildDoesNotInheritIgnoredSigpipe) {
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  // With SIGPIPE ignored, `yes` would complain of a broken pipe on stderr.
  auto r = run(shell("yes | head -n 1"), {.timeout = 30s});
  ::signal(SIGPIPE, previous);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->out, "y\n");
  EXPECT_EQ(r->err, "");
}

TEST(Process, StartFailuresAreFileErrors) {
  testing::TempDir dir;
  auto missing = run({.program = dir / "nothing"}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, "NOT_FOUND");

  dir.write("plain", "#!/bin/sh\necho hi\n");
  auto not_executable = run({.program = dir / "plain"}, {});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().code, "PERMISSION_DENIED");
}

TEST(Process, OutputBeyondTheLimitIsDroppedWithoutBlockingTheChild) {
  // 4 MiB on each stream is far more than a pipe holds.
  auto r = run(shell("head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; echo done >&2"),
               {.timeout = 60s, .output_limit = 1000});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out.size(), 1000u);
  EXPECT_EQ(r->err.size(), 1000u);
  EXPECT_TRUE(r->out_truncated);
  EXPECT_TRUE(r->err_truncated);
}

TEST(Process, TimeOutKillsTheChildAndEverythingItStarted) {
  testing::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  auto start = Clock::now();
  // The grandchild ignores SIGTERM and outlives a killed parent unless its
  // whole group goes.
  auto r = run(shell("(trap '' TERM; sleep 60) & echo $! > \"$1\"; echo started; sleep 60", {pid_file.string()}),
               {.timeout = 1s});
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->timed_out);
  EXPECT_EQ(r->status.signal, SIGKILL);
  EXPECT_LT(Clock::now() - start, 30s);
  pid_t grandchild = read_pid(pid_file);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(gone_within(grandchild, 10s));
}

TEST(Process, GrandchildHoldingThePipesDoesNotHoldTheRun) {
  testing::TempDir dir;
  auto pid_file = dir / "grandchild.pid";
  auto start = Clock::now();
  auto r = run(shell("sleep 60 & echo $! > \"$1\"; echo parent done", {pid_file.string()}), {.timeout = 30s});
  pid_t grandchild = read_pid(pid_file);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->timed_out);
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->out, "parent done\n");
  EXPECT_LT(Clock::now() - start, 20s);
  // It lives on, unread; it was ours to start, so it is ours to end.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(alive(grandchild));
  ::kill(grandchild, SIGKILL);
}

TEST(Process, DroppedHandleEndsTheChild) {
  pid_t pid = -1;
  {
    auto child = Process::spawn(shell("sleep 60"), Output::null);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    auto early = child->try_wait();
    ASSERT_TRUE(early);
    EXPECT_FALSE(*early);
  }
  // Reaped by the handle: the pid no longer names our child.
  EXPECT_FALSE(alive(pid));

  auto quick = Process::spawn(shell("exit 7"), Output::null);
  ASSERT_TRUE(quick);
  auto status = quick->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 7);
}

TEST(Process, KnowsItsOwnExecutable) {
  auto self = current_executable();
  ASSERT_TRUE(self) << self.error();
  EXPECT_TRUE(self->is_absolute());
  EXPECT_TRUE(fs::exists(*self));
  EXPECT_EQ(environment_variable("MLF_SURELY_UNSET_VARIABLE"), std::nullopt);
}

}  // namespace
}  // namespace knowledge_core::platform
