// The model host as the built program runs it: started by a client, one per
// state folder, surviving a kill, ending when idle, stopped by model removal.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "model_host/client.h"
#include "model_host/socket_path.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/unix_socket.h"
#include "testing/scoped_env.h"
#include "testing/temp.h"

namespace mindloft {
namespace {

namespace kc = knowledge_core;
namespace mh = kc::model_host;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id of whoever listens on the host's socket, or -1.
pid_t host_pid(const fs::path& state) {
  auto c = kc::platform::connect_unix(mh::socket_path(state), 500ms);
  if (!c) return -1;
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(c->get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

bool gone_within(const fs::path& socket, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!fs::exists(socket)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

kc::platform::RunResult mindloft(const fs::path& state, std::vector<std::string> args) {
  kc::platform::ProcessSpec spec{.program = MINDLOFT_BINARY, .args = std::move(args)};
  spec.env = {{"MINDLOFT_STATE_DIR", state.string()}};
  auto r = kc::platform::run(spec, {.timeout = 20s});
  EXPECT_TRUE(r);
  return r ? *r : kc::platform::RunResult{};
}

class ModelHostProcess : public ::testing::Test {
 protected:
  // Hosts of these tests end by themselves soon after their last use.
  kc::testing::ScopedEnv idle_{"MLF_MODEL_HOST_IDLE_MS", "1000"};
  kc::testing::ScopedEnv on_{"MLF_MODEL_HOST", std::nullopt};
  kc::testing::TempDir dir_;
};

TEST_F(ModelHostProcess, StartedOnceReusedRestartedAfterAKillAndEndsWhenIdle) {
  fs::path state = dir_ / "state";
  auto host = mh::host_for(state, fs::path(MINDLOFT_BINARY));
  ASSERT_TRUE(host);
  pid_t first = host_pid(state);
  ASSERT_GT(first, 0);
  EXPECT_TRUE(fs::exists(state / "model-host.lock"));

  // A second host for the same folder ends at once with success; the first serves on.
  auto second = mindloft(state, {"model-host", "--state", state.string()});
  EXPECT_EQ(second.status.code, 0);
  EXPECT_EQ(host_pid(state), first);
  EXPECT_TRUE(mh::host_for(state, fs::path(MINDLOFT_BINARY)));
  EXPECT_EQ(host_pid(state), first);

  // Killed, it leaves its socket behind; the next call starts a new host over it.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(mh::socket_path(state)));
  auto hello = host->call(mh::request::Hello{});
  ASSERT_TRUE(hello) << hello.error();
  pid_t restarted = host_pid(state);
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, first);

  // Idle for its (shortened) time, it ends and takes its socket with it.
  EXPECT_TRUE(gone_within(mh::socket_path(state), 8s));
}

TEST_F(ModelHostProcess, ALongStatePathListensInTheTemporaryFolder) {
  kc::testing::TempDir tmp;
  kc::testing::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  fs::path state = dir_.path() / std::string(120 - dir_.path().native().size(), 's');
  auto host = mh::host_for(state, fs::path(MINDLOFT_BINARY));
  ASSERT_TRUE(host);
  fs::path socket = mh::socket_path(state);
  EXPECT_EQ(socket.parent_path(), tmp.path());
  struct stat st{};
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  mh::stop(state);
  EXPECT_TRUE(gone_within(socket, 5s));
}

TEST_F(ModelHostProcess, OffStartsNothing) {
  fs::path state = dir_ / "state";
  kc::testing::ScopedEnv off("MLF_MODEL_HOST", "off");
  EXPECT_FALSE(mh::host_for(state, fs::path(MINDLOFT_BINARY)));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(mh::socket_path(state)));
}

TEST_F(ModelHostProcess, ModelRemovalStopsTheHost) {
  fs::path state = dir_ / "state";
  ASSERT_TRUE(mh::host_for(state, fs::path(MINDLOFT_BINARY)));
  auto removed = mindloft(state, {"model", "remove", "--judge", "--json"});
  EXPECT_EQ(removed.status.code, 0) << removed.err;
  EXPECT_NE(removed.out.find("\"installed\":false"), std::string::npos) << removed.out;
  EXPECT_TRUE(gone_within(mh::socket_path(state), 5s));

  // Without --state the hidden command is a usage error.
  EXPECT_EQ(mindloft(state, {"model-host"}).status.code, 2);
}

}  // namespace
}  // namespace mindloft
