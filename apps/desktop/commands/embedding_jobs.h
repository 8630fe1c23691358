// The registry of embedding jobs: at most one running job per folder, a
// pause flag per job, and the job's last counts for a second call that
// waits for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "error.h"

namespace mindloft::desktop {

namespace kc = knowledge_core;

namespace detail {

// Removes the vault's entry only when it belongs to the job holding
// `cancel` (the same shared flag, not an equal value).
template <class Map, class Flag>
bool remove_own_entry(Map& jobs, std::string_view vault_id, const Flag& cancel) {
  auto it = jobs.find(vault_id);
  if (it == jobs.end() || it->second.cancel != cancel) return false;
  jobs.erase(it);
  return true;
}

}  // namespace detail

class EmbeddingJobs {
  struct Counts {
    std::mutex mu;
    bool damaged = false;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> done_total;
  };
  struct Handle {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<Counts> progress;
  };
  struct Registry {
    std::mutex mu;
    bool damaged = false;  // a holder left by an exception
    std::map<std::string, Handle, std::less<>> jobs;
  };

 public:
  // A registered job; dropping it removes its entry (never a later job's).
  class Job {
   public:
    Job(Job&&) noexcept = default;
    Job& operator=(Job&&) = delete;
    ~Job();
    // Records the latest counts, read by a call waiting for this job.
    void report(std::uint32_t done, std::uint32_t total);
    bool cancelled() const { return handle_.cancel->load(std::memory_order_relaxed); }

   private:
    friend class EmbeddingJobs;
    Job(std::string vault_id, std::shared_ptr<Registry> registry, Handle handle)
        : vault_id_(std::move(vault_id)), registry_(std::move(registry)), handle_(std::move(handle)) {}
    std::string vault_id_;
    std::shared_ptr<Registry> registry_;
    Handle handle_;
  };

  using Mirror = std::function<void(std::uint32_t done, std::uint32_t total)>;

  explicit EmbeddingJobs(std::chrono::milliseconds wait_step = std::chrono::milliseconds(250))
      : registry_(std::make_shared<Registry>()), wait_step_(wait_step) {}

  // Registers a job for the vault, first waiting (without limit) while
  // another job of it is registered; meanwhile `mirror` gets that job's
  // counts every wait step. `mirror` runs under the registry's lock: it may
  // only send a message.
  [[nodiscard]] kc::Result<Job> start(const std::string& vault_id, const Mirror& mirror);
  // Asks the vault's job, if any, to stop.
  [[nodiscard]] kc::Result<void> pause(std::string_view vault_id);
  // Any job of any vault registered (or the registry damaged).
  bool any_running() const;

 private:
  std::shared_ptr<Registry> registry_;
  std::chrono::milliseconds wait_step_;
};

}  // namespace mindloft::desktop
