// Settling interrupted saves.
//
// Before any row is touched, one consistent copy of the state and drafts
// databases is made under "recovery-backups/<key>", the key naming the set of
// pending rows; the copy is built under "<key>.partial" and renamed into
// place only when complete and synced, so a folder with the final name is
// always whole. Then each pending row is compared with the file as it is now:
// the after bytes there mean the save landed (commit), the before bytes mean
// it did not (abort), anything else waits for the user.
#include <fcntl.h>

#include <chrono>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "text/json.h"
#include "text/unicode.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

constexpr std::string_view kChangedAfterSave =
    "중단된 저장 뒤 파일이 변경되었습니다. 이전 내용과 저장 요청은 앱 상태에 보관되어 있습니다.";

VaultError unreadable_after_save(std::string_view code) {
  std::string m = "중단된 저장 뒤 파일을 확인할 수 없습니다(";
  m += code;
  m += "). 이전 내용과 저장 요청은 앱 상태에 보관되어 있습니다.";
  return vault::error(code::recovery_required, m);
}

std::string backup_key(const std::vector<PendingRow>& rows) {
  json::Value list = json::Value::array();
  for (const auto& r : rows) {
    auto hash = [](const std::optional<std::string>& b) {
      return b ? json::Value(vault::digest(*b)) : json::Value(nullptr);
    };
    list.push_back(json::Value::array({r.request, r.path, r.document_id, r.revision, hash(r.before), hash(r.after)}));
  }
  return vault::digest(json::dump(list));
}

Result<void> vacuum_into(sql::Connection& db, const fs::path& dest) {
  if (!text::valid_utf8(dest.native()))
    return std::unexpected(vault::error(code::invalid_path, "상태 경로를 확인하세요."));
  KC_TRY_MAP(db.execute("VACUUM INTO ?1", dest.native()), vault::db_error);
  return {};
}

Result<json::Value> describe_copy(const fs::path& file) {
  auto fd = KC_TRY(platform::open(file, O_RDWR));
  KC_TRY(platform::sync(fd));
  platform::Sha256 hash;
  for (;;) {
    std::string block = KC_TRY(platform::read_up_to(fd, 65536));
    if (block.empty()) break;
    hash.update(block);
  }
  auto meta = KC_TRY(platform::metadata(fd.get()));
  json::Value object;
  object["bytes"] = meta.size;
  object["path"] = file.filename().native();
  object["sha256"] = hash.hex();
  return object;
}

Result<void> make_backup(const Vault& vault, sql::Connection& db, const fs::path& folder) {
  fs::path partial = folder;
  partial += ".partial";
  if (platform::metadata(partial, false)) KC_TRY(platform::remove_all(partial));
  KC_TRY(platform::create_directories(partial, 0700));  // copies of note text: owner only

  KC_TRY(vacuum_into(db, partial / "state.sqlite"));
  fs::path drafts = vault.state() / "drafts.sqlite";
  if (platform::metadata(drafts, true)) {
    auto drafts_db = KC_TRY_MAP(sql::Connection::open(drafts, sql::Open::read_write), vault::db_error);
    KC_TRY_MAP(drafts_db.busy_timeout(std::chrono::milliseconds(600)), vault::db_error);
    KC_TRY(vacuum_into(drafts_db, partial / "drafts.sqlite"));
  }

  json::Value objects = json::Value::array();
  for (const char* name : {"state.sqlite", "drafts.sqlite"}) {
    if (!platform::metadata(partial / name, false)) continue;
    objects.push_back(KC_TRY(describe_copy(partial / name)));
  }
  json::Value manifest;
  manifest["createdUnixMs"] = platform::unix_ms();
  manifest["journalSnapshotsInline"] = true;
  manifest["kind"] = "before-journal-recovery";
  manifest["objects"] = std::move(objects);
  manifest["originalsIncluded"] = false;
  manifest["schema"] = 1;
  manifest["vaultId"] = vault.id();
  auto out = KC_TRY(platform::open(partial / "manifest.json", O_WRONLY | O_CREAT | O_TRUNC, 0666));
  KC_TRY(platform::write_all(out, json::dump(manifest)));
  KC_TRY(platform::sync(out));

  KC_TRY(platform::sync_directory(partial));
  platform::fault::point("recover:backup-written");
  KC_TRY(platform::rename(partial, folder));
  KC_TRY(platform::sync_directory(folder.parent_path()));
  KC_TRY(platform::sync_directory(vault.state()));
  return {};
}

// Committed rows keep no note text: the stored result's "content" is emptied
// and only pending rows keep their before and after bytes. A stored result
// that is not JSON is left as it is (its replay reports it), so one bad row
// cannot make every later recovery fail.
Result<void> sweep_finished(sql::Connection& db) {
  auto dirty = KC_TRY_MAP(db.query_integer("SELECT EXISTS(SELECT 1 FROM journal WHERE status<>'pending' AND "
                                           "(before IS NOT NULL OR after IS NOT NULL))"),
                          vault::db_error);
  if (!dirty) return {};
  auto tx = KC_TRY_MAP(sql::Transaction::begin(db, sql::Begin::immediate), vault::db_error);
  KC_TRY_MAP(db.exec("UPDATE journal SET result=json_set(result,'$.content','') WHERE status='committed' AND "
                     "json_valid(result) AND json_extract(result,'$.content')<>'';"
                     "UPDATE journal SET before=NULL,after=NULL WHERE status<>'pending';"),
             vault::db_error);
  KC_TRY_MAP(tx.commit(), vault::db_error);
  return {};
}

}  // namespace

Result<std::vector<PendingRow>> Vault::pending_rows(sql::Connection& db) const {
  auto st = KC_TRY_MAP(db.prepare("SELECT request,path,document_id,revision,before,after FROM journal WHERE "
                                  "status='pending' ORDER BY request"),
                       vault::db_error);
  std::vector<PendingRow> rows;
  while (KC_TRY_MAP(st.step(), vault::db_error)) {
    rows.push_back(PendingRow{st.text(0), st.text(1), st.text(2), st.text(3), st.optional_blob(4),
                              st.optional_blob(5)});
  }
  return rows;
}

Result<Current> Vault::current_of(std::string_view relative) const {
  auto bytes = note_bytes(relative);
  if (bytes) {
    if (!*bytes) return Current{Current::Kind::missing, {}, {}};
    return Current{Current::Kind::bytes, std::move(**bytes), {}};
  }
  const std::string& c = bytes.error().code;
  if (c == code::not_found) return Current{Current::Kind::missing, {}, {}};
  if (code::note_gone(c)) return Current{Current::Kind::unreadable, {}, c};
  return std::unexpected(bytes.error());
}

Result<void> Vault::recover(sql::Connection& db) const {
  auto rows = KC_TRY(pending_rows(db));
  if (!rows.empty()) {
    fs::path folder = state_ / "recovery-backups" / backup_key(rows);
    if (!platform::metadata(folder, false)) KC_TRY(make_backup(*this, db, folder));
  }

  std::optional<VaultError> unresolved;
  for (const auto& row : rows) {
    auto current = current_of(row.path);
    if (!current) current = Current{Current::Kind::unreadable, {}, current.error().code};

    enum { commit, abort, wait } action = wait;
    switch (current->kind) {
      case Current::Kind::bytes:
        if (row.after && *row.after == current->bytes) {
          action = commit;
        } else if (row.before && *row.before == current->bytes) {
          action = abort;
        }
        break;
      case Current::Kind::missing:
        if (!row.after) {
          action = commit;
        } else if (!row.before) {
          action = abort;
        }
        break;
      case Current::Kind::unreadable:
        break;
    }

    if (action == commit) {
      std::optional<std::string_view> after;
      if (row.after) after = *row.after;
      KC_TRY(finish(db, row.request, row.path, row.document_id, row.revision, after));
    } else if (action == abort) {
      KC_TRY(vault::abort_request(db, row.request));
    } else if (!unresolved) {
      unresolved = current->kind == Current::Kind::unreadable
                       ? unreadable_after_save(current->code)
                       : vault::error(code::recovery_required, kChangedAfterSave);
    }
    platform::fault::point("recover:row-settled");
  }

  KC_TRY(sweep_finished(db));
  if (unresolved) return std::unexpected(*unresolved);
  return {};
}

}  // namespace knowledge_core
