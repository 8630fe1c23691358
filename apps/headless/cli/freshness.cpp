#include "cli/freshness.h"

#include "platform/clock.h"

namespace mindloft::cli::freshness {

namespace {
constexpr double kLagMs = 300000.0;
}

bool index_may_lag(const knowledge_core::HeadlessAccess& access) {
  auto status = access.index_status();
  if (!status || !status->last_reconciled_at) return true;
  return static_cast<double>(knowledge_core::platform::unix_ms()) - *status->last_reconciled_at > kLagMs;
}

}  // namespace mindloft::cli::freshness
