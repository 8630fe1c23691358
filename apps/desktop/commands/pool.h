// The blocking pool: where every file, index, model, network and agent step
// of a command runs, so that the thread that delivers calls never waits.
//
// The pool grows instead of queueing: a task that finds no idle thread gets
// a new one. A call that waits without limit (a second embedding job of the
// same folder) therefore never keeps another command from running. Threads
// idle for a while end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace mindloft::desktop {

class BlockingPool {
 public:
  explicit BlockingPool(std::chrono::milliseconds keep_idle = std::chrono::seconds(10));
  // Waits for every task handed in.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs the task on a pool thread. An exception leaving it is swallowed:
  // tasks answer their own failures.
  void submit(std::function<void()> task);

  // Threads alive now (for tests).
  std::size_t threads() const;

 private:
  void worker(std::size_t id);
  void reap_locked(std::vector<std::thread>& out);

  std::chrono::milliseconds keep_idle_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<std::function<void()>> tasks_;
  std::size_t waiting_ = 0;  // threads blocked waiting for a task
  bool stopping_ = false;
  std::size_t next_id_ = 0;
  std::map<std::size_t, std::thread> threads_;
  std::vector<std::size_t> finished_;
};

}  // namespace mindloft::desktop
