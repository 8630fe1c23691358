#include "vault/store/registry.h"

#include <chrono>
#include <climits>

#include "platform/clock.h"
#include "platform/fs.h"
#include "text/unicode.h"
#include "vault/store/vault.h"

namespace knowledge_core::vault::registry {

namespace {

constexpr auto kBusyTimeout = std::chrono::milliseconds(600);
constexpr std::int64_t kPruneAfterMs = 2'592'000'000;  // 30 days
// The last opening is read only to prune a stale vault's index 30 days on;
// an hour's difference never changes what that does, so a vault opened again
// within the hour keeps its row untouched and the open costs no synced write.
constexpr std::int64_t kRefreshAfterMs = 3'600'000;
constexpr std::string_view kIndexBusy = "폴더의 색인 또는 임베딩 작업이 끝난 뒤 다시 시도하세요.";

fs::path index_dir_of(const fs::path& state, const std::string& id) { return state / "indexes" / id; }

bool present(const fs::path& p) { return platform::metadata(p, /*follow_links=*/false).has_value(); }
bool is_folder(const fs::path& p) {
  auto m = platform::metadata(p, true);
  return m && m->is_directory();
}

// A folder holding nothing but lock files: safe to drop.
bool only_lock_files(const fs::path& dir) {
  auto names = platform::list_names(dir);
  if (!names) return false;
  for (const auto& n : *names) {
    if (!n.ends_with(".lock")) return false;
  }
  return true;
}

bool plain_note_path(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (p.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

// Rolls back when an error leaves the registry inside its transaction.
struct RollbackGuard {
  sql::Connection& db;
  ~RollbackGuard() {
    if (!sqlite3_get_autocommit(db.handle())) (void)db.exec("ROLLBACK");  // its own failure is moot
  }
};

// Takes "<state>/write.lock" and, when asked, the vault's own, with one start.
Result<HeldLocks> write_locks(const fs::path& state, const std::optional<std::string>& id) {
  auto start = std::chrono::steady_clock::now();
  HeldLocks held;
  held.push_back(KC_TRY(Vault::acquire_lock(state / "write.lock", start)));
  if (id) held.push_back(KC_TRY(Vault::acquire_lock(state / *id / "write.lock", start)));
  return held;
}

Result<void> adopt(const fs::path& state, const std::string& id, const std::string& old_id) {
  auto locks = KC_TRY(write_locks(state, old_id));
  fs::path old_index = index_dir_of(state, old_id);
  std::optional<std::vector<platform::FileLock>> index_held;
  if (present(old_index)) {
    index_held = KC_TRY(index_locks(old_index));
    if (!index_held) return std::unexpected(error(code::busy, kIndexBusy));
  }
  fs::path target = state / id;
  if (present(target)) KC_TRY(platform::remove_all(target));
  KC_TRY(platform::rename(state / old_id, target));
  if (present(old_index)) {
    fs::path new_index = index_dir_of(state, id);
    (void)platform::remove_all(new_index);  // a stale copy; the rename below wins or the index is rebuilt
    if (!platform::rename(old_index, new_index)) (void)platform::remove_all(old_index);
  }
  return {};  // index locks, then the old vault's lock, then the state lock go out of scope in that order
}

}  // namespace

json::Record StaleVault::to_json() const {
  json::Record j;
  j["vaultId"] = vault_id;
  j["root"] = root;
  j["reason"] = reason;
  j["lastOpened"] = last_opened;
  j["stateBytes"] = state_bytes;
  j["indexBytes"] = index_bytes;
  return j;
}

Result<std::string> identity(const fs::path& root) {
  auto meta = KC_TRY(platform::metadata(root, /*follow_links=*/true));
  const std::string& raw = root.native();
  std::string folded = text::lowercase(text::nfc(text::utf8_lossy(raw)));
  if (folded == raw) return folded;

  auto other = platform::metadata(folded, true);
  bool same_folder = other && other->device == meta.device && other->inode == meta.inode;
  if (same_folder) {
    // A link spelled like the folded form would pass the inode test too;
    // only a spelling that resolves to itself shows that the file system folds.
    auto resolved = platform::canonical(folded);
    if (resolved && resolved->native() == folded) return folded;
  }
  return raw;
}

bool valid_vault_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::int64_t now_ms() { return platform::unix_ms(); }

Result<sql::Connection> registry(const fs::path& state) {
  auto db = KC_TRY_MAP(sql::Connection::open(state / "vaults.sqlite"), db_error);
  KC_TRY_MAP(db.busy_timeout(kBusyTimeout), db_error);
  KC_TRY_MAP(db.exec("CREATE TABLE IF NOT EXISTS vaults (id TEXT PRIMARY KEY, root TEXT NOT NULL);"), db_error);
  auto probe = KC_TRY_MAP(db.prepare("SELECT 1 FROM pragma_table_info('vaults') WHERE name='last_opened'"), db_error);
  if (!KC_TRY_MAP(probe.step(), db_error)) {
    // Every row of an older registry counts as opened now.
    std::string batch = "ALTER TABLE vaults ADD COLUMN last_opened INTEGER; UPDATE vaults SET last_opened=" +
                        std::to_string(now_ms()) + ";";
    KC_TRY_MAP(db.exec(batch), db_error);
  }
  return db;
}

Result<std::vector<Row>> rows(sql::Connection& db) {
  auto st = KC_TRY_MAP(db.prepare("SELECT id, root, COALESCE(last_opened, 0) FROM vaults ORDER BY last_opened DESC"),
                       db_error);
  std::vector<Row> out;
  while (KC_TRY_MAP(st.step(), db_error)) out.push_back(Row{st.text(0), st.text(1), st.integer(2)});
  return out;
}

bool holds_notes_of(const fs::path& state, const std::string& old_id, const fs::path& root) {
  if (!valid_vault_id(old_id)) return false;
  fs::path file = state / old_id / "state.sqlite";
  if (!present(file)) return false;
  auto db = sql::Connection::open(file, sql::Open::read_only);
  if (!db) return false;
  (void)db->busy_timeout(kBusyTimeout);
  auto st = db->prepare("SELECT path FROM documents WHERE deleted=0");
  if (!st) return false;
  std::size_t live = 0, present = 0;
  for (;;) {
    auto row = st->step();
    if (!row) return false;
    if (!*row) break;
    ++live;
    std::string p = st->text(0);
    if (!plain_note_path(p)) continue;
    auto m = platform::metadata(root / p, false);
    if (m && m->is_file()) ++present;
  }
  return live > 0 && 2 * present >= live;
}

Result<void> register_vault(const fs::path& state, const std::string& id, const fs::path& root) {
  if (!text::valid_utf8(root.native()))
    return std::unexpected(error(code::invalid_path, "UTF-8 폴더 경로만 지원합니다."));
  auto db = KC_TRY(registry(state));
  if (present(state / id / "state.sqlite")) {
    auto st = KC_TRY_MAP(db.prepare("SELECT root, COALESCE(last_opened, 0) FROM vaults WHERE id=?1"), db_error);
    KC_TRY_MAP(st.bind_all(id), db_error);
    if (KC_TRY_MAP(st.step(), db_error)) {
      std::int64_t age = now_ms() - st.integer(1);
      if (st.text(0) == root.native() && age >= 0 && age < kRefreshAfterMs) return {};
    }
  }
  RollbackGuard rollback{db};
  KC_TRY_MAP(db.exec("BEGIN IMMEDIATE"), db_error);

  if (!present(state / id / "state.sqlite")) {
    auto st = KC_TRY_MAP(db.prepare("SELECT id FROM vaults WHERE root=?1 AND id<>?2 ORDER BY last_opened DESC"),
                         db_error);
    KC_TRY_MAP(st.bind_all(root.native(), id), db_error);
    std::vector<std::string> candidates;
    while (KC_TRY_MAP(st.step(), db_error)) candidates.push_back(st.text(0));
    for (const auto& old_id : candidates) {
      if (!holds_notes_of(state, old_id, root)) continue;
      // A folder under the new id that holds drafts, backups or quarantined
      // state is the user's too; rather than delete it, nothing is adopted.
      if (present(state / id) && !only_lock_files(state / id)) break;
      KC_TRY(adopt(state, id, old_id));
      KC_TRY_MAP(db.execute("DELETE FROM vaults WHERE id=?1", old_id), db_error);
      break;
    }
  }
  KC_TRY_MAP(db.execute("INSERT INTO vaults VALUES (?1,?2,?3) ON CONFLICT(id) DO UPDATE SET root=excluded.root, "
                        "last_opened=excluded.last_opened",
                        id, root.native(), now_ms()),
             db_error);
  KC_TRY_MAP(db.exec("COMMIT"), db_error);
  return {};
}

std::optional<std::string> stale_reason(std::string_view id, const fs::path& root) {
  auto ident = identity(root);
  if (!ident) return "missing";
  if (digest(*ident) != id) return "replaced";
  return std::nullopt;
}

Result<std::vector<StaleVault>> stale_vaults(const fs::path& state) {
  // No registry yet (nothing was ever opened here): nothing is stale, and
  // asking must not create the state folder.
  if (!present(state / "vaults.sqlite")) return std::vector<StaleVault>{};
  auto db = KC_TRY(registry(state));
  std::vector<StaleVault> out;
  for (const auto& r : KC_TRY(rows(db))) {
    if (!valid_vault_id(r.id)) continue;
    auto reason = stale_reason(r.id, r.root);
    if (!reason) continue;
    out.push_back(StaleVault{r.id, r.root, *reason, r.last_opened, dir_bytes(state / r.id),
                             dir_bytes(index_dir_of(state, r.id))});
  }
  return out;
}

Result<std::vector<StaleVault>> remove_stale_vaults(const fs::path& state, const std::vector<std::string>& ids) {
  auto stale = KC_TRY(stale_vaults(state));
  std::vector<StaleVault> removed;
  for (const auto& id : ids) {
    auto it = std::find_if(stale.begin(), stale.end(), [&](const StaleVault& s) { return s.vault_id == id; });
    if (it == stale.end())
      return std::unexpected(error(code::invalid_request, "쓰고 있는 폴더의 기록은 지울 수 없습니다."));
    auto db = KC_TRY(registry(state));
    RollbackGuard rollback{db};
    KC_TRY_MAP(db.exec("BEGIN IMMEDIATE"), db_error);
    if (!stale_reason(id, it->root))
      return std::unexpected(error(code::invalid_request, "폴더가 다시 있습니다. 그 기록은 지우지 않습니다."));

    bool has_state = is_folder(state / id);
    auto locks = KC_TRY(write_locks(state, has_state ? std::optional(id) : std::nullopt));
    fs::path index = index_dir_of(state, id);
    std::optional<std::vector<platform::FileLock>> index_held;
    if (is_folder(index)) {
      index_held = KC_TRY(index_locks(index));
      if (!index_held) return std::unexpected(error(code::busy, kIndexBusy));
    }
    KC_TRY_MAP(db.execute("DELETE FROM vaults WHERE id=?1", id), db_error);
    KC_TRY_MAP(db.exec("COMMIT"), db_error);

    if (index_held) (void)remove_locked_dir(index, std::move(*index_held));
    if (has_state) {
      std::vector<platform::FileLock> vault_lock;
      vault_lock.push_back(std::move(locks.back()));
      locks.pop_back();
      (void)remove_locked_dir(state / id, std::move(vault_lock));
    }
    removed.push_back(*it);
  }
  return removed;
}

void prune_stale_indexes(const fs::path& state) {
  auto db = registry(state);
  if (!db) return;
  auto all = rows(*db);
  if (!all) return;
  std::int64_t now = now_ms();
  std::int64_t cutoff = now - kPruneAfterMs;
  for (const auto& r : *all) {
    if (!valid_vault_id(r.id) || r.last_opened > cutoff || !stale_reason(r.id, r.root)) continue;
    fs::path index = index_dir_of(state, r.id);
    if (!present(index)) continue;
    auto held = index_locks(index);
    if (!held || !*held) continue;  // in use or failing: another time
    (void)remove_locked_dir(index, std::move(**held));
  }
}

Result<std::optional<std::vector<platform::FileLock>>> index_locks(const fs::path& dir) {
  std::vector<platform::FileLock> held;
  for (const char* name : {"reconcile.lock", "embed.lock"}) {
    auto lock = KC_TRY(platform::FileLock::try_acquire(dir / name));
    if (!lock) return std::optional<std::vector<platform::FileLock>>();
    held.push_back(std::move(*lock));
  }
  return std::optional(std::move(held));
}

Result<void> remove_locked_dir(const fs::path& dir, std::vector<platform::FileLock> locks) {
  // Every entry is tried even after a failure; the first failure is returned.
  Result<void> outcome;
  auto keep_first = [&](Result<void> r) {
    if (!r && outcome) outcome = std::move(r);
  };
  auto names = platform::list_names(dir);
  if (names) {
    for (const auto& n : *names) {
      if (n.ends_with(".lock")) continue;
      keep_first(platform::remove_all(dir / n));
    }
  } else if (!platform::is_not_found(names.error())) {
    keep_first(std::unexpected(names.error()));
  }
  locks.clear();
  keep_first(platform::remove_all(dir));
  return outcome;
}

std::uint64_t dir_bytes(const fs::path& dir) {
  auto entries = platform::list_dir(dir);
  if (!entries) return 0;
  std::uint64_t total = 0;
  for (const auto& e : *entries) {
    // Links are not followed: the walk cannot loop.
    if (e.kind == platform::Kind::directory) {
      total += dir_bytes(dir / e.name);
    } else if (auto m = platform::metadata(dir / e.name, false)) {
      total += m->size;
    }
  }
  return total;
}

}  // namespace knowledge_core::vault::registry
