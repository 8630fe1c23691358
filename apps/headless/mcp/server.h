// The MCP server of one vault: JSON-RPC 2.0 over a pair of file descriptors,
// one message per line. The initialisation handshake, tool listing, tool
// calls on a bounded pool of workers (answers leave as they finish), pings
// and cancellation; nothing but protocol is written to the output.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

#include "error.h"

namespace mindloft::mcp {

struct ServeOptions {
  int in = 0;
  int out = 1;
  std::size_t workers = 0;  // 0: one per core, at most 8
  // How long calls still running when the input ends may take before the
  // process ends without them.
  std::chrono::milliseconds drain{10000};
};

// Opens the vault with the right to read it and to create notes in `inbox`
// ("" is the vault root), then serves until the input ends. Fails before
// anything is written when the vault cannot be opened, and with PROTOCOL
// when the input ends or another request comes before the handshake.
[[nodiscard]] knowledge_core::Result<void> serve(const std::filesystem::path& vault, std::string inbox,
                                                 const std::filesystem::path& state, const ServeOptions& options);

}  // namespace mindloft::mcp
