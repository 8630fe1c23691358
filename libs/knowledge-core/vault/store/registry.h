// The registry of vaults in "<state>/vaults.sqlite": every notes folder ever
// opened, so that a folder known under an older id keeps its state, vaults
// whose folder is gone can be listed and removed, and their indexes pruned.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/lock.h"
#include "platform/sqlite.h"
#include "text/json.h"
#include "error.h"

namespace knowledge_core::vault::registry {

namespace fs = std::filesystem;

struct StaleVault {
  std::string vault_id;
  std::string root;
  std::string reason;  // "missing" or "replaced"
  std::int64_t last_opened = 0;
  std::uint64_t state_bytes = 0;
  std::uint64_t index_bytes = 0;

  json::Record to_json() const;
  bool operator==(const StaleVault&) const = default;
};

struct Row {
  std::string id;
  std::string root;
  std::int64_t last_opened = 0;
};

// The identity text of an existing folder; its digest is the vault id.
//
// Where the file system folds letter case and Unicode normalisation (so the
// folded spelling names the very same folder, reached without any link), the
// identity is the path read as UTF-8, NFC-normalised and fully lower-cased:
// every spelling of the folder shares one id. Where it tells spellings apart
// (Linux's usual file systems), "/x/Notes" and "/x/notes" are two folders and
// folding would give them one id, one state database and one journal; there
// the identity is the path's own bytes.
[[nodiscard]] Result<std::string> identity(const fs::path& root);

// True for exactly 64 lowercase hex characters. Ids read back from the
// registry are joined into paths only when this holds.
bool valid_vault_id(std::string_view id);

std::int64_t now_ms();

// Opens (creating and migrating) the registry database.
[[nodiscard]] Result<sql::Connection> registry(const fs::path& state);
[[nodiscard]] Result<std::vector<Row>> rows(sql::Connection& db);

// Records the vault; adopts the state of an older id of the same root when
// that state still describes the folder.
[[nodiscard]] Result<void> register_vault(const fs::path& state, const std::string& id, const fs::path& root);

// "missing", "replaced", or nullopt when the vault is not stale.
std::optional<std::string> stale_reason(std::string_view id, const fs::path& root);
[[nodiscard]] Result<std::vector<StaleVault>> stale_vaults(const fs::path& state);
[[nodiscard]] Result<std::vector<StaleVault>> remove_stale_vaults(const fs::path& state,
                                                                  const std::vector<std::string>& ids);
// Deletes the indexes of stale vaults not opened for 30 days. Never fails.
void prune_stale_indexes(const fs::path& state);

// Both index locks ("reconcile.lock" first), or nullopt when either is held
// elsewhere (nothing is kept then).
[[nodiscard]] Result<std::optional<std::vector<platform::FileLock>>> index_locks(const fs::path& index_dir);
// Deletes everything in the folder but its lock files, then releases the
// locks, then deletes the rest. Goes on past a failure and returns the first;
// pruning ignores it (what stays behind is removed next time).
[[nodiscard]] Result<void> remove_locked_dir(const fs::path& dir, std::vector<platform::FileLock> locks);
std::uint64_t dir_bytes(const fs::path& dir);
// Whether the state of `old_id` still describes the notes under `root`: at
// least half of its live note paths are files there.
bool holds_notes_of(const fs::path& state, const std::string& old_id, const fs::path& root);

}  // namespace knowledge_core::vault::registry
