#include "platform/fault.h"

#include <atomic>

namespace knowledge_core::platform::fault {

namespace {
std::atomic<Hook> installed{nullptr};
}

void set_hook(Hook hook) { installed.store(hook); }

void point(std::string_view name) {
  if (Hook h = installed.load(std::memory_order_relaxed)) h(name);
}

}  // namespace knowledge_core::platform::fault
