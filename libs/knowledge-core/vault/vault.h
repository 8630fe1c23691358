// The vault handle: an opened notes folder and the per-vault state kept
// outside it. A Vault holds no file, lock or connection between calls; every
// operation opens what it needs and releases it before returning. Copies
// share the two flags below.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/lock.h"
#include "platform/sqlite.h"
#include "vault/error.h"

namespace knowledge_core {

namespace fs = std::filesystem;

// Held write locks, state folder's first; dropping the list releases them.
using HeldLocks = std::vector<platform::FileLock>;

class Vault {
 public:
  // A handle over parts that are already checked: the canonical notes folder,
  // the canonical state folder (the parent of the vault's own) and the id.
  // Creates nothing. Vault::open is the road for everyone else.
  static Vault assemble(fs::path root, const fs::path& state_folder, std::string id);

  const fs::path& root() const { return root_; }
  // The vault's own state folder, "<state folder>/<id>".
  const fs::path& state() const { return state_; }
  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }

  // The path guard: a vault-relative text ("/"-separated, "" for the root)
  // to an absolute path under root() that crosses no symbolic link. With
  // missing_last, the last component may be absent from disk.
  [[nodiscard]] Result<fs::path> path(std::string_view relative, bool missing_last) const;
  // The same path in its on-disk spelling, "/"-joined and relative.
  [[nodiscard]] Result<std::string> spelled(std::string_view relative, bool missing_last) const;

  // "<state folder>/write.lock", then "<state>/<id>/write.lock", with one
  // start instant: polled every 15 ms, "BUSY" once 600 ms have passed.
  [[nodiscard]] Result<HeldLocks> lock() const;
  [[nodiscard]] static Result<platform::FileLock> acquire_lock(const fs::path& file,
                                                               std::chrono::steady_clock::time_point start);

  // Opens "state.sqlite": integrity-checked once per handle, schema version
  // checked and created. The caller holds the write locks.
  [[nodiscard]] Result<sql::Connection> database() const;

  bool stamps_verified() const { return flags_->stamps_verified.load(); }
  void mark_stamps_verified() const { flags_->stamps_verified.store(true); }
  bool state_checked() const { return flags_->state_checked.load(); }
  // After a state reset the next operation must check everything afresh.
  void forget_checks() const;

 private:
  struct Flags {
    std::atomic<bool> stamps_verified{false};
    std::atomic<bool> state_checked{false};
  };

  Vault() = default;

  fs::path root_;
  fs::path state_;
  std::string id_;
  std::string name_;
  std::shared_ptr<Flags> flags_;
};

namespace vault {

// The on-disk name that `name` stands for in the folder of `path`, when the
// two differ only in Unicode normalisation and exactly one entry matches.
std::optional<std::string> respelled(const fs::path& path, std::string_view name);

// The note-name rule: extension "md" or "markdown", ASCII case-insensitive.
bool markdown(std::string_view path);

// A new random UUID version 4, 36 lowercase characters.
std::string uid();

// SHA-256 of the bytes, 64 lowercase hex characters.
std::string digest(std::string_view bytes);

}  // namespace vault
}  // namespace knowledge_core
