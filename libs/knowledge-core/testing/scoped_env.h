// For tests: one environment variable set (or unset) for a scope, restored
// at its end. The environment is the process's: not for tests that run
// threads reading it at the same time.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace knowledge_core::testing {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* before = std::getenv(name_.c_str())) before_ = before;
    put(value);
  }
  ~ScopedEnv() { put(before_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void put(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

  std::string name_;
  std::optional<std::string> before_;
};

}  // namespace knowledge_core::testing
