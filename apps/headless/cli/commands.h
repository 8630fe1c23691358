// The handlers of the commands in the program's table. Each reads its parsed
// arguments, calls the vault store through a HeadlessAccess (or the
// registry), and prints its result on `io` as text or, with --json, as one
// compact JSON document and a line feed.
#pragma once

#include "cli/grammar.h"
#include "cli/io.h"

namespace mindloft::cli {

using knowledge_core::Result;

Result<void> run_status(const Invocation& in, Io& io);
Result<void> run_list(const Invocation& in, Io& io);
Result<void> run_read(const Invocation& in, Io& io);
Result<void> run_create(const Invocation& in, Io& io);
Result<void> run_search(const Invocation& in, Io& io);
Result<void> run_context(const Invocation& in, Io& io);

Result<void> run_index_status(const Invocation& in, Io& io);
Result<void> run_index_sync(const Invocation& in, Io& io);
Result<void> run_index_rebuild(const Invocation& in, Io& io);

Result<void> run_model_status(const Invocation& in, Io& io);
Result<void> run_model_install(const Invocation& in, Io& io);
Result<void> run_model_remove(const Invocation& in, Io& io);
// Runs the model host until it stops, then ends the process.
Result<void> run_model_host(const Invocation& in, Io& io);

Result<void> run_review_list(const Invocation& in, Io& io);
Result<void> run_review_keep(const Invocation& in, Io& io);
Result<void> run_review_apply(const Invocation& in, Io& io);

Result<void> run_state_status(const Invocation& in, Io& io);
Result<void> run_state_reset(const Invocation& in, Io& io);
Result<void> run_state_prune(const Invocation& in, Io& io);

Result<void> run_mcp_serve(const Invocation& in, Io& io);
Result<void> run_mcp_config(const Invocation& in, Io& io);
Result<void> run_agent_install(const Invocation& in, Io& io);
Result<void> run_agent_status(const Invocation& in, Io& io);
Result<void> run_agent_uninstall(const Invocation& in, Io& io);
Result<void> run_skill_export(const Invocation& in, Io& io);

}  // namespace mindloft::cli
