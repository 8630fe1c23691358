// The registry of vaults in "<state>/vaults.sqlite".
#pragma once

#include <filesystem>
#include <string>

#include "vault/error.h"

namespace knowledge_core::vault::registry {

// The identity text of an existing folder; its digest is the vault id.
//
// Where the file system folds letter case and Unicode normalisation (so the
// folded spelling names the very same folder, reached without any link), the
// identity is the path read as UTF-8, NFC-normalised and fully lower-cased:
// every spelling of the folder shares one id. Where it tells spellings apart
// (Linux's usual file systems), "/x/Notes" and "/x/notes" are two folders and
// folding would give them one id, one state database and one journal; there
// the identity is the path's own bytes.
[[nodiscard]] Result<std::string> identity(const std::filesystem::path& root);

}  // namespace knowledge_core::vault::registry
