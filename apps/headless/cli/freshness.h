// Whether a headless call should bring the index in line with the folder
// before it searches. Shared by the command line and the MCP tools, so that
// both check the vault as rarely and as often as each other.
#pragma once

#include "vault/access/headless.h"

namespace mindloft::cli::freshness {

// True when the index status cannot be read, the vault was never
// reconciled, or not in the last five minutes.
bool index_may_lag(const knowledge_core::HeadlessAccess& access);

}  // namespace mindloft::cli::freshness
