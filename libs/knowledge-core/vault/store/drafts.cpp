#include "vault/store/drafts.h"

#include "text/strings.h"
#include "vault/store/internal.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

constexpr std::size_t kIdLimit = 128;
constexpr std::size_t kAssetLimit = 30;
constexpr std::size_t kAssetBytesLimit = 5 * 1024 * 1024;
constexpr std::size_t kAssetsTotalLimit = 25 * 1024 * 1024;
constexpr std::string_view kDraftsTable = "CREATE TABLE drafts(id TEXT PRIMARY KEY, sequence INTEGER NOT NULL, record TEXT);";

// Plain components only: no leading "/", no empty, "." or ".." component,
// and none of the characters the path guard refuses.
bool plain_note_path(std::string_view p) {
  if (p.empty() || !vault::detail::plain_relative_text(p)) return false;
  for (auto part : text::split_pieces(p, '/'))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

bool valid(const DraftRecord& r, const std::string& vault_id) {
  if (r.base.vault_id != vault_id) return false;
  if (r.draft_id.empty() || r.draft_id.size() > kIdLimit) return false;
  if (r.sequence == 0) return false;
  if (!vault::markdown(r.base.relative_path) || !plain_note_path(r.base.relative_path)) return false;
  if (r.mode != "source" && r.mode != "rich") return false;
  if (r.content.size() > kNoteLimitBytes || r.base.content.size() > kNoteLimitBytes) return false;
  if (r.assets.size() > kAssetLimit) return false;
  std::size_t total = 0;
  for (const auto& a : r.assets) {
    if (a.bytes.size() > kAssetBytesLimit) return false;
    total += a.bytes.size();
  }
  if (total > kAssetsTotalLimit) return false;
  if (r.pending_save) {
    const auto& p = *r.pending_save;
    if (p.id.empty() || p.id.size() > kIdLimit || p.draft.size() > kNoteLimitBytes) return false;
  }
  return true;
}

}  // namespace

json::Record DraftAsset::to_json() const {
  json::Record j;
  j["path"] = path;
  json::Record bytes_array = json::Record::array();
  for (char c : bytes) bytes_array.push_back(static_cast<unsigned char>(c));
  j["bytes"] = std::move(bytes_array);
  return j;
}

std::string DraftAsset::serialize() const { return json::dump(to_json()); }

json::Record SaveAttempt::to_json() const {
  json::Record j;
  j["id"] = id;
  j["draft"] = draft;
  j["revision"] = revision;
  return j;
}

std::string SaveAttempt::serialize() const { return json::dump(to_json()); }

json::Record DraftRecord::to_json() const {
  json::Record j;
  j["draftId"] = draft_id;
  j["sequence"] = sequence;
  j["base"] = base.to_record();
  j["content"] = content;
  j["mode"] = mode;
  json::Record list = json::Record::array();
  for (const auto& a : assets) list.push_back(a.to_json());
  j["assets"] = std::move(list);
  j["pendingSave"] = pending_save ? pending_save->to_json() : json::Record(nullptr);
  return j;
}

std::string DraftRecord::serialize() const { return json::dump(to_json()); }

namespace recovery {

Result<sql::Connection> database(const std::filesystem::path& file, std::string_view table_sql) {
  auto db = KC_TRY_MAP(sql::Connection::open(file), vault::db_error);
  KC_TRY_MAP(db.busy_timeout(std::chrono::milliseconds(600)), vault::db_error);
  auto version = KC_TRY_MAP(db.query_integer("PRAGMA user_version"), vault::db_error);
  if (version > 1)
    return std::unexpected(vault::error(code::unsupported_schema, "복구 상태를 읽으려면 앱을 업데이트하세요."));
  KC_TRY_MAP(db.exec("PRAGMA synchronous=FULL;"), vault::db_error);
  if (version == 0) {
    auto tx = KC_TRY_MAP(sql::Transaction::begin(db, sql::Begin::immediate), vault::db_error);
    KC_TRY_MAP(db.exec(table_sql), vault::db_error);
    KC_TRY_MAP(db.exec("PRAGMA user_version=1"), vault::db_error);
    KC_TRY_MAP(tx.commit(), vault::db_error);
  }
  return db;
}

}  // namespace recovery

Result<sql::Connection> Vault::drafts_db() const { return recovery::database(state_ / "drafts.sqlite", kDraftsTable); }

Result<void> Vault::checkpoint(const DraftRecord& record) const {
  if (!valid(record, id_))
    return std::unexpected(vault::error(code::invalid_request, "복구용 편집 기록이 유효하지 않습니다."));
  std::optional<std::string> stored;
  if (record.content != record.base.content || record.pending_save) {
    // Text that is not UTF-8 would come back with replacement characters:
    // a draft that no longer holds what was typed.
    stored = json::dump_exact(record.to_json());
    if (!stored) return std::unexpected(vault::error(code::invalid_request, "편집 기록을 변환하지 못했습니다."));
  }

  auto locks = KC_TRY(lock());
  auto db = KC_TRY(drafts_db());
  KC_TRY_MAP(db.execute("INSERT INTO drafts VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                        "sequence=excluded.sequence,record=excluded.record WHERE drafts.sequence < excluded.sequence",
                        record.draft_id, static_cast<std::int64_t>(record.sequence), stored),
             vault::db_error);
  return {};
}

}  // namespace knowledge_core
