// Installing a downloaded archive in place of the running program's folder.
//
// Steps, and what a failure or crash after each leaves:
//  1. extract the tar.gz into a new sibling folder ".<name>.update-<random>":
//     a failure removes it; the install folder was never touched;
//  2. check that the extracted folder holds the program ("MindloftApp");
//  3. exchange the two folders in one rename (RENAME_EXCHANGE): the install
//     folder's name holds either the whole old or the whole new program;
//  4. remove the old program, now under the sibling name (a failure here
//     only leaves a stray folder, so it is ignored).
// We never ask for privileges: a folder we cannot write is refused.
#pragma once

#include <filesystem>
#include <string_view>

#include "error.h"

namespace mindloft::desktop::update {

inline constexpr std::string_view program_name = "MindloftApp";

// Extracts `archive` into a new folder beside `install_dir` and returns it.
// Refused entries: absolute paths, "..", links whose target leaves the
// folder, hard links, devices, FIFOs and sockets.
[[nodiscard]] knowledge_core::Result<std::filesystem::path> extract_beside(std::string_view archive,
                                                                           const std::filesystem::path& install_dir);

// Steps 1 to 4 above.
[[nodiscard]] knowledge_core::Result<void> install_archive(std::string_view archive,
                                                           const std::filesystem::path& install_dir);

}  // namespace mindloft::desktop::update
