// How the headless program names its requests in a vault's save journal.
#pragma once

#include <string_view>

namespace mindloft {

// Create requests of the command line and the MCP server alike, so that a
// retry through either answers the first outcome.
inline constexpr std::string_view kCreateRequests = "cli-create:";

}  // namespace mindloft
