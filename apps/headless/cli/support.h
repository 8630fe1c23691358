// Small pieces the command handlers share.
#pragma once

#include "cli/grammar.h"
#include "cli/io.h"
#include "text/json.h"
#include "vault/access/headless.h"

namespace mindloft::cli {

// The state folder, then the vault of "--vault" opened read-only.
[[nodiscard]] knowledge_core::Result<knowledge_core::HeadlessAccess> open_read_only(const Invocation& in);

// One compact JSON document and a line feed on standard output.
[[nodiscard]] knowledge_core::Result<void> print_json(const Io& io, const knowledge_core::json::Value& v);
[[nodiscard]] knowledge_core::Result<void> print_json(const Io& io, const knowledge_core::json::Record& v);

}  // namespace mindloft::cli
