// What a process waits by: the steady clock and sleeping. Code that polls
// (the write locks' back-off) takes its waits from here, so a test can run
// the waiting without sleeping through it.
#pragma once

#include <chrono>

namespace knowledge_core::platform {

class Waits {
 public:
  virtual ~Waits() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::steady_clock::duration d) = 0;
};

// The system's steady clock and a real sleep.
Waits& system_waits();

}  // namespace knowledge_core::platform
