#include "commands/pool.h"

namespace mindloft::desktop {

BlockingPool::BlockingPool(std::chrono::milliseconds keep_idle) : keep_idle_(keep_idle) {}

BlockingPool::~BlockingPool() {
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    work_.notify_all();
    for (auto& [id, t] : threads_) all.push_back(std::move(t));
    threads_.clear();
  }
  for (auto& t : all) t.join();
}

void BlockingPool::reap_locked(std::vector<std::thread>& out) {
  for (auto id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void BlockingPool::submit(std::function<void()> task) {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    reap_locked(done);
    tasks_.push_back(std::move(task));
    // Every queued task has a waiting thread of its own, or gets a new one.
    if (tasks_.size() > waiting_) {
      auto id = next_id_++;
      threads_.emplace(id, std::thread([this, id] { worker(id); }));
    } else {
      work_.notify_one();
    }
  }
  for (auto& t : done) t.join();
}

std::size_t BlockingPool::threads() const {
  std::unique_lock lock(mu_);
  return threads_.size() - finished_.size();
}

void BlockingPool::worker(std::size_t id) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      try {
        task();
      } catch (...) {
        // Each task answers its own failure; nothing is left to tell here.
      }
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) return;
    ++waiting_;
    bool woken = work_.wait_for(lock, keep_idle_, [&] { return stopping_ || !tasks_.empty(); });
    --waiting_;
    if (!woken) {
      finished_.push_back(id);
      return;
    }
  }
}

}  // namespace mindloft::desktop
