// Opening a vault, and the index folder with its locks.
#include "platform/fs.h"
#include "vault/store/internal.h"
#include "vault/store/registry.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

// Everything under the state folder holds copies of note text: owner only.
constexpr mode_t kStateFolderMode = 0700;
constexpr int kPatientTries = 5;

Result<std::optional<platform::FileLock>> index_lock(const Vault& v, const char* name) {
  KC_TRY(platform::create_directories(v.index_dir(), kStateFolderMode));
  return platform::FileLock::try_acquire(v.index_dir() / name);
}

}  // namespace

Result<Vault> Vault::open(const fs::path& root_in, const fs::path& state_in) {
  fs::path root = KC_TRY(platform::canonical(root_in));
  auto meta = KC_TRY(platform::metadata(root, true));
  if (!meta.is_directory()) return std::unexpected(vault::error(code::invalid_path, "폴더를 선택하세요."));
  std::string id = vault::digest(KC_TRY(vault::registry::identity(root)));

  KC_TRY(platform::create_directories(state_in, kStateFolderMode));
  fs::path state = KC_TRY(platform::canonical(state_in));
  if (vault::detail::within(state, root))
    return std::unexpected(vault::error(code::invalid_path, "앱 상태 폴더를 문서 폴더로 열 수 없습니다."));

  if (auto registered = vault::registry::register_vault(state, id, root); !registered) {
    // Registration only records when the folder was last opened; a vault
    // that has its state already opens without it when the disk is full or
    // the state folder cannot be written, so reading still works there.
    const auto& c = registered.error().code;
    bool unwritable = c == code::io_error || c == code::permission_denied;
    if (!unwritable || !platform::metadata(state / id / "state.sqlite", false)) return std::unexpected(registered.error());
  }
  KC_TRY(platform::create_directories(state / id, kStateFolderMode));
  Vault v = assemble(root, state, id);

  {
    auto locks = KC_TRY(v.lock());
    auto db = v.database();
    if (db) {
      auto settled = v.recover(*db);
      // A damaged state or a save that waits for review still opens: the
      // operations that need them say so, and review can fix them.
      if (!settled && settled.error().code != code::state_damaged &&
          settled.error().code != code::recovery_required)
        return std::unexpected(settled.error());
    } else if (db.error().code != code::state_damaged) {
      return std::unexpected(db.error());
    }
    vault::registry::prune_stale_indexes(state);
  }
  return v;
}

fs::path Vault::index_dir() const { return state_.parent_path() / "indexes" / id_; }

Result<std::optional<platform::FileLock>> Vault::reconcile_lock() const { return index_lock(*this, "reconcile.lock"); }

Result<std::optional<platform::FileLock>> Vault::embed_lock() const { return index_lock(*this, "embed.lock"); }

Result<HeldLocks> Vault::patient_lock() const {
  for (int i = 1;; ++i) {
    auto held = lock();
    if (held || held.error().code != code::busy || i == kPatientTries) return held;
  }
}

}  // namespace knowledge_core
