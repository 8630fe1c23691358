// The model host: one process per state folder that keeps the two local
// models loaded for every program of the user and answers them over a local
// socket, one request per connection (model_host/protocol.h).
//
// It loads nothing at start; its models load on first use and unload after
// the idle time. The process ends when no connection has been in progress
// for the idle time, or when a client asks it to quit. A second host started
// for the same state folder finds "model-host.lock" held and ends at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>

#include "embedding/model.h"
#include "error.h"

namespace knowledge_core::model_host {

// Shortened by tests; the defaults are the host's own.
struct HostTimings {
  std::chrono::milliseconds idle{300'000};   // of the process and of both models
  std::chrono::milliseconds read{10'000};    // per connection, for its request
  std::chrono::milliseconds write{30'000};   // per connection, for its reply
  std::size_t max_connections = 64;

  // How often the watchdog looks: the idle time, kept within 10 ms and 5 s.
  std::chrono::milliseconds watchdog_period() const;
};

// The models a host serves: each answers generation() without loading.
struct HostModels {
  std::shared_ptr<TextEmbedder> embedder;
  std::shared_ptr<Judge> judge;
};

// The host's record of use, shared by the accept loop, the connection
// threads and the watchdog.
class Activity {
 public:
  using Clock = std::chrono::steady_clock;

  // A connection began / finished; the finish time is stored before the
  // count drops, so the watchdog never sees no connection with an old time.
  void begin() { active_.fetch_add(1); }
  void finish();
  std::size_t active() const { return active_.load(); }

  // No connection in progress and at least `idle` since the last one ended
  // (or since the record was made).
  bool idle_for(std::chrono::milliseconds idle) const;

  bool stopping() const { return stopping_.load(); }
  // Marks the host as ending and wakes the accept loop with a connection of
  // its own to `socket`.
  void stop(const std::filesystem::path& socket);

 private:
  mutable std::mutex mutex_;
  Clock::time_point last_ = Clock::now();
  std::atomic<std::size_t> active_{0};
  std::atomic<bool> stopping_{false};
};

// Runs a host over `models` until it stops. Success after a normal stop and
// when another host already holds the state folder's lock.
[[nodiscard]] Result<void> serve_with(const std::filesystem::path& state, HostModels models,
                                      const HostTimings& timings = {});

// The host over the installed models of the state folder.
[[nodiscard]] Result<void> serve(const std::filesystem::path& state, const HostTimings& timings = {});

}  // namespace knowledge_core::model_host
