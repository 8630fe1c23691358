#include "platform/waits.h"

#include <thread>

namespace knowledge_core::platform {

namespace {
class SystemWaits final : public Waits {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::steady_clock::duration d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Waits& system_waits() {
  static SystemWaits waits;
  return waits;
}

}  // namespace knowledge_core::platform
