#include "model_host/host.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "model_host/local_models.h"
#include "model_host/protocol.h"
#include "model_host/socket_path.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/unix_socket.h"

namespace knowledge_core::model_host {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::chrono::milliseconds HostTimings::watchdog_period() const { return std::clamp(idle, 10ms, 5000ms); }

void Activity::finish() {
  {
    std::lock_guard guard(mutex_);
    last_ = Clock::now();
  }
  active_.fetch_sub(1);
}

bool Activity::idle_for(std::chrono::milliseconds idle) const {
  if (active_.load() != 0) return false;
  std::lock_guard guard(mutex_);
  return Clock::now() - last_ >= idle;
}

void Activity::stop(const fs::path& socket) {
  stopping_.store(true);
  (void)platform::connect_unix(socket, 1000ms);
}

namespace {

Reply decide(const Request& request, HostModels& models, Activity& activity, const fs::path& socket) {
  return std::visit(
      [&](const auto& r) -> Reply {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, request::Hello>) {
          if (r.protocol != kProtocol) return reply::Failed{version_error()};
          return reply::Hello{kProtocol, models.embedder->generation(), models.judge->generation()};
        } else if constexpr (std::is_same_v<T, request::Embed>) {
          if (r.protocol != kProtocol || r.generation != models.embedder->generation())
            return reply::Failed{version_error()};
          auto vectors = models.embedder->embed(r.texts, r.query);
          if (!vectors) return reply::Failed{std::move(vectors).error()};
          return reply::Vectors{std::move(*vectors)};
        } else if constexpr (std::is_same_v<T, request::Judge>) {
          if (r.protocol != kProtocol || r.generation != models.judge->generation())
            return reply::Failed{version_error()};
          auto scores = models.judge->score(r.request, r.passages);
          if (!scores) return reply::Failed{std::move(scores).error()};
          return reply::Scores{std::move(*scores)};
        } else {
          activity.stop(socket);
          return reply::Done{};
        }
      },
      request);
}

// One request, at most one reply. A request that cannot be read gets none.
void answer(const platform::Fd& connection, HostModels& models, Activity& activity, const fs::path& socket,
            const HostTimings& timings) {
  (void)platform::set_timeouts(connection, timings.read, timings.write);
  auto request = read_request(connection);
  if (!request) return;
  Reply reply = decide(*request, models, activity, socket);
  (void)write_frame(connection, reply);
}

struct Shared {
  Shared(HostModels m, fs::path s, HostTimings t) : models(std::move(m)), socket(std::move(s)), timings(t) {}
  HostModels models;
  Activity activity;
  fs::path socket;
  HostTimings timings;

  // Connection threads are kept once started: each connection still has a
  // thread of its own, but a model runs on a thread that ran it before
  // (a runtime keeps per-thread working memory that a fresh thread would
  // build again on every request).
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<platform::Fd> waiting;
  std::size_t idle = 0;  // threads free for a connection, not yet promised one
};

void serve_connections(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->wake.wait(lock, [&] { return !shared->waiting.empty(); });
    platform::Fd connection = std::move(shared->waiting.front());
    shared->waiting.pop_front();
    lock.unlock();
    answer(connection, shared->models, shared->activity, shared->socket, shared->timings);
    // Counted as finished before it is closed: a client that sees the close
    // knows the connection no longer counts against the limit.
    shared->activity.finish();
    connection.reset();
    lock.lock();
    ++shared->idle;
  }
}

// Gives the connection to a free thread, or starts one.
void hand_over(const std::shared_ptr<Shared>& shared, platform::Fd connection) {
  std::lock_guard lock(shared->mutex);
  shared->waiting.push_back(std::move(connection));
  if (shared->idle > 0) {
    --shared->idle;
    shared->wake.notify_one();
  } else {
    std::thread(serve_connections, shared).detach();
  }
}

void watch(std::shared_ptr<Shared> shared) {
  for (;;) {
    std::this_thread::sleep_for(shared->timings.watchdog_period());
    if (shared->activity.idle_for(shared->timings.idle)) {
      shared->activity.stop(shared->socket);
      return;
    }
    if (shared->activity.stopping()) return;
  }
}

}  // namespace

Result<void> serve_with(const fs::path& state, HostModels models, const HostTimings& timings) {
  KC_TRY(platform::create_directories(state));
  auto lock = KC_TRY(platform::FileLock::open(lock_path(state)));
  auto held = lock.try_lock();
  // Whoever holds the lock is this folder's host; its clients reach it.
  if (!held || !*held) return {};

  auto shared = std::make_shared<Shared>(std::move(models), socket_path(state), timings);
  // Left by a host that did not end cleanly; the lock says it is gone.
  (void)platform::remove_file(shared->socket);
  auto listener = platform::UnixListener::bind(shared->socket);
  if (!listener) return std::unexpected(communication_error());

  std::thread(watch, shared).detach();
  for (;;) {
    auto connection = listener->accept();
    if (shared->activity.stopping()) break;
    if (!connection) continue;
    // A socket in a shared temporary folder is reachable by other users;
    // only this user's programs are served.
    if (!platform::peer_is_self(*connection)) continue;
    if (shared->activity.active() >= shared->timings.max_connections) continue;
    shared->activity.begin();
    hand_over(shared, std::move(*connection));
  }
  // The socket goes before the lock, so a free lock never leads to this host.
  (void)platform::remove_file(shared->socket);
  return {};
}

Result<void> serve(const fs::path& state, const HostTimings& timings) {
  return serve_with(state, local_host_models(state, timings.idle), timings);
}

}  // namespace knowledge_core::model_host
