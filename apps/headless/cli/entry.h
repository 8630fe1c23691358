// One call of the program from its arguments to its exit status: parse, run
// one command, and report a failure on standard error as "CODE: message", or
// as the JSON error record when "--json" is among the arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cli/grammar.h"
#include "cli/io.h"

namespace mindloft::cli {

// `args` with the program's own name first. Never throws.
int run(const Program& program, std::span<const std::string> args, Io& io);

// The exit status for an error code: 2 for bad input, 3 permission, 4 not
// found, 5 conflicts, 6 busy, 7 state, 8 index, 9 semantic, 1 otherwise.
int exit_status(std::string_view code);

}  // namespace mindloft::cli
