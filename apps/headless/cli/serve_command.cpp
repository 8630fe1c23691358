// mcp serve: the program as the MCP server of one vault.
#include <unistd.h>

#include "cli/commands.h"
#include "mcp/server.h"
#include "platform/state_dir.h"

namespace mindloft::cli {

namespace kc = knowledge_core;

Result<void> run_mcp_serve(const Invocation& in, Io& io) {
  auto vault = KC_TRY(in.need_path("vault"));
  auto inbox = KC_TRY(in.need_text("inbox"));
  auto state = KC_TRY(kc::platform::local_state_dir());
  // The protocol gets a descriptor of its own, and whatever else would write
  // to standard output (a library's message, a stray print) lands on
  // standard error instead of in the middle of a JSON-RPC line.
  int protocol_out = ::dup(io.out_fd());
  if (protocol_out < 0) return std::unexpected(kc::vault::fs_error(errno));
  if (io.out_fd() == STDOUT_FILENO) ::dup2(STDERR_FILENO, STDOUT_FILENO);
  auto served = mcp::serve(vault, std::move(inbox), state, mcp::ServeOptions{.in = io.in_fd(), .out = protocol_out});
  ::close(protocol_out);
  return served;
}

}  // namespace mindloft::cli
