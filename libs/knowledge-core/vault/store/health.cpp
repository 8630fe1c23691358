#include "vault/store/health.h"

#include <algorithm>

#include "platform/fs.h"
#include "text/unicode.h"
#include "vault/store/registry.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

enum class Verdict { ok, damaged, unsupported };

struct Diagnosis {
  Verdict verdict;
  std::optional<std::string> message;
};

// The health question proper; the caller holds the write locks.
Result<Diagnosis> diagnose(const Vault& v) {
  auto checked = [&]() -> Result<void> {
    auto db = KC_TRY(v.database());
    std::string report = KC_TRY_MAP(db.query_text("PRAGMA quick_check"), vault::db_error);
    if (report != "ok") return std::unexpected(vault::state_damaged(report));
    return {};
  }();
  if (checked) return Diagnosis{Verdict::ok, std::nullopt};
  if (checked.error().code == code::state_damaged) return Diagnosis{Verdict::damaged, checked.error().message};
  if (checked.error().code == code::unsupported_schema)
    return Diagnosis{Verdict::unsupported, checked.error().message};
  return std::unexpected(checked.error());
}

std::vector<std::string> quarantine_folders(const fs::path& state) {
  std::vector<std::string> out;
  auto names = platform::list_names(state);
  if (!names) return out;
  for (const auto& n : *names) {
    if (!text::utf8_lossy(n).starts_with("damaged-")) continue;
    auto m = platform::metadata(state / n, /*follow_links=*/true);
    if (m && m->is_directory()) out.push_back(text::utf8_lossy((state / n).native()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "damaged-<ms>", made exclusively: a folder of the same millisecond is never
// reused (its files would be replaced), the next free number is taken instead.
Result<fs::path> make_quarantine_folder(const fs::path& state) {
  std::int64_t ms = std::max<std::int64_t>(0, vault::registry::now_ms());
  for (int attempt = 0;; ++attempt, ++ms) {
    fs::path folder = state / ("damaged-" + std::to_string(ms));
    auto made = platform::create_directory(folder, 0700);
    if (made) return folder;
    if (made.error().code != code::conflict || attempt == 1000) return std::unexpected(made.error());
  }
}

}  // namespace

json::Record StateHealth::to_json() const {
  json::Record j;
  j["state"] = state;
  j["message"] = message ? json::Record(*message) : json::Record(nullptr);
  j["quarantined"] = quarantined;
  j["lostOnReset"] = lost_on_reset;
  return j;
}

std::string StateHealth::serialize() const { return json::dump(to_json()); }

json::Record StateReset::to_json() const {
  json::Record j;
  j["quarantineFolder"] = quarantine_folder;
  j["lost"] = lost;
  return j;
}

std::string StateReset::serialize() const { return json::dump(to_json()); }

namespace health {

std::vector<std::string> lost_by_reset() {
  return {
      "노트마다 붙어 있던 문서 ID (새 ID를 받습니다; 이전 ID로 노트를 찾던 연결은 끊깁니다)",
      "저장 이력과 중단된 저장의 복구 기록",
      "에이전트 생성 요청의 재시도 기록 (같은 요청을 다시 보내면 노트가 한 번 더 생길 수 있습니다)",
  };
}

}  // namespace health

Result<StateHealth> Vault::state_health() const {
  StateHealth h;
  h.quarantined = quarantine_folders(state_);
  auto locks = KC_TRY(lock());
  Diagnosis d = KC_TRY(diagnose(*this));
  h.state = d.verdict == Verdict::ok ? "ok" : d.verdict == Verdict::damaged ? "damaged" : "unsupported";
  h.message = d.message;
  h.lost_on_reset = health::lost_by_reset();
  return h;
}

Result<StateReset> Vault::reset_state() const {
  const VaultError healthy =
      vault::error(code::invalid_request, "앱 상태 파일이 손상되지 않았습니다. 새로 시작할 이유가 없습니다.");
  if (KC_TRY(state_health()).state == "ok") return std::unexpected(healthy);

  auto locks = KC_TRY(lock());
  // Asked again under the locks: a reset that ran in between has already
  // put a healthy database in place, which must never be quarantined.
  if (KC_TRY(diagnose(*this)).verdict == Verdict::ok) return std::unexpected(healthy);

  const VaultError index_busy =
      vault::error(code::busy, "폴더의 색인 또는 임베딩 작업이 끝난 뒤 다시 시도하세요.");
  auto reconcile = KC_TRY(reconcile_lock());
  if (!reconcile) return std::unexpected(index_busy);
  auto embed = KC_TRY(embed_lock());
  if (!embed) return std::unexpected(index_busy);

  fs::path folder = KC_TRY(make_quarantine_folder(state_));
  for (const char* name : {"state.sqlite", "state.sqlite-wal", "state.sqlite-shm", "state.sqlite-journal"}) {
    if (!platform::metadata(state_ / name, false)) continue;
    KC_TRY(platform::rename(state_ / name, folder / name));
  }
  if (platform::metadata(index_dir(), false)) {
    std::vector<platform::FileLock> held;
    held.push_back(std::move(*reconcile));
    held.push_back(std::move(*embed));
    // The lock files go last, so no pass can start on a half-deleted index.
    auto removed = vault::registry::remove_locked_dir(index_dir(), std::move(held));
    if (!removed) {
      // The database is already aside; the next operation must not trust
      // what it checked before.
      forget_checks();
      return std::unexpected(removed.error());
    }
  }
  forget_checks();
  return StateReset{text::utf8_lossy(folder.native()), health::lost_by_reset()};
}

}  // namespace knowledge_core
