// The grammar of `mindloft`: every command that runs in this build, in the
// order the help lists them, each with its handler.
#pragma once

#include "cli/grammar.h"

namespace mindloft::cli {

const Program& program();

// The grammar of `search`, for the table once its handler exists.
Command search_command(Handler run);

}  // namespace mindloft::cli
