#include "vault/store/drafts.h"

#include <charconv>

#include "text/strings.h"
#include "text/unicode.h"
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

template <class T>
using Read = std::expected<T, std::string>;

// The value of field `index` (array form) or `key` (object form); nullptr
// when absent.
const json::Value* field(const json::Value& v, std::size_t index, const char* key) {
  if (v.is_array()) return index < v.size() ? &v[index] : nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Read<std::string> text_field(const json::Value& v, std::size_t index, const char* key) {
  const auto* f = field(v, index, key);
  if (!f) return std::unexpected(std::string("missing field `") + key + "`");
  if (!f->is_string()) return std::unexpected(std::string("invalid type for `") + key + "`");
  return f->get<std::string>();
}

bool record_shape(const json::Value& v) { return v.is_object() || v.is_array(); }

Read<DraftAsset> read_asset(const json::Value& v) {
  if (!record_shape(v)) return std::unexpected("expected an asset record");
  DraftAsset a;
  a.path = KC_TRY(text_field(v, 0, "path"));
  const auto* bytes = field(v, 1, "bytes");
  if (!bytes) return std::unexpected("missing field `bytes`");
  a.bytes = KC_TRY(read_bytes(*bytes));
  return a;
}

// Appends `s` as a JSON string literal, escaped as json::dump escapes it;
// false when `s` is not UTF-8.
bool append_exact(std::string& out, std::string_view s) {
  if (!text::valid_utf8(s)) return false;
  json::append_quoted(out, s);
  return true;
}

void append_number(std::string& out, std::uint64_t n) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

// The record's text exactly as json::dump_exact(record.to_json()) writes it,
// nullopt when a text in it is not UTF-8, written straight from the record:
// its texts are neither copied into a JSON value first nor walked twice.
std::optional<std::string> exact_text(const DraftRecord& r) {
  std::size_t size = r.content.size() + r.base.content.size() + (r.pending_save ? r.pending_save->draft.size() : 0);
  for (const auto& a : r.assets) size += a.bytes.size() * 4 + a.path.size();
  std::string out;
  out.reserve(size + size / 16 + 512);
  const auto& b = r.base;
  out += R"({"draftId":)";
  if (!append_exact(out, r.draft_id)) return std::nullopt;
  out += R"(,"sequence":)";
  append_number(out, r.sequence);
  out += R"(,"base":{"vaultId":)";
  if (!append_exact(out, b.vault_id)) return std::nullopt;
  out += R"(,"documentId":)";
  if (!append_exact(out, b.document_id)) return std::nullopt;
  out += R"(,"relativePath":)";
  if (!append_exact(out, b.relative_path)) return std::nullopt;
  out += R"(,"revision":)";
  if (!append_exact(out, b.revision)) return std::nullopt;
  out += R"(,"content":)";
  if (!append_exact(out, b.content)) return std::nullopt;
  if (b.modified_at) {
    out += R"(,"modifiedAt":)";
    out += json::dump(json::Record(*b.modified_at));
  }
  out += R"(},"content":)";
  if (!append_exact(out, r.content)) return std::nullopt;
  out += R"(,"mode":)";
  if (!append_exact(out, r.mode)) return std::nullopt;
  out += R"(,"assets":[)";
  for (std::size_t i = 0; i < r.assets.size(); ++i) {
    out += i ? R"(,{"path":)" : R"({"path":)";
    if (!append_exact(out, r.assets[i].path)) return std::nullopt;
    out += R"(,"bytes":[)";
    bool first = true;
    for (char c : r.assets[i].bytes) {
      if (!first) out += ',';
      first = false;
      append_number(out, static_cast<unsigned char>(c));
    }
    out += "]}";
  }
  out += R"(],"pendingSave":)";
  if (const auto& p = r.pending_save) {
    out += R"({"id":)";
    if (!append_exact(out, p->id)) return std::nullopt;
    out += R"(,"draft":)";
    if (!append_exact(out, p->draft)) return std::nullopt;
    out += R"(,"revision":)";
    if (!append_exact(out, p->revision)) return std::nullopt;
    out += '}';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

}  // namespace

std::expected<std::string, std::string> read_bytes(const json::Value& v) {
  if (v.is_binary()) {
    const auto& b = v.get_binary();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (!v.is_array()) return std::unexpected("invalid type for `bytes`");
  std::string out;
  out.reserve(v.size());
  for (const auto& n : v) {
    if (!n.is_number_unsigned() && !n.is_number_integer()) return std::unexpected("invalid byte");
    auto x = n.get<std::int64_t>();
    if (n.is_number_float() || x < 0 || x > 255) return std::unexpected("invalid byte");
    out.push_back(static_cast<char>(x));
  }
  return out;
}

std::expected<SaveAttempt, std::string> read_save_attempt(const json::Value& v) {
  if (!record_shape(v)) return std::unexpected("expected a save attempt");
  SaveAttempt a;
  a.id = KC_TRY(text_field(v, 0, "id"));
  a.draft = KC_TRY(text_field(v, 1, "draft"));
  a.revision = KC_TRY(text_field(v, 2, "revision"));
  return a;
}

std::expected<DraftRecord, std::string> DraftRecord::read(const json::Value& v) {
  if (!record_shape(v)) return std::unexpected("expected a draft record");
  DraftRecord r;
  r.draft_id = KC_TRY(text_field(v, 0, "draftId"));
  const auto* seq = field(v, 1, "sequence");
  if (!seq) return std::unexpected("missing field `sequence`");
  if (!seq->is_number_unsigned() || seq->get<std::uint64_t>() > 0xFFFFFFFFu)
    return std::unexpected("invalid type for `sequence`");
  r.sequence = static_cast<std::uint32_t>(seq->get<std::uint64_t>());
  const auto* base = field(v, 2, "base");
  if (!base) return std::unexpected("missing field `base`");
  r.base = KC_TRY(DocumentSnapshot::from_value(*base));
  r.content = KC_TRY(text_field(v, 3, "content"));
  r.mode = KC_TRY(text_field(v, 4, "mode"));
  const auto* assets = field(v, 5, "assets");
  if (!assets) return std::unexpected("missing field `assets`");
  if (!assets->is_array()) return std::unexpected("invalid type for `assets`");
  for (const auto& a : *assets) r.assets.push_back(KC_TRY(read_asset(a)));
  if (const auto* pending = field(v, 6, "pendingSave"); pending && !pending->is_null())
    r.pending_save = KC_TRY(read_save_attempt(*pending));
  return r;
}

std::expected<DraftRecord, std::string> DraftRecord::deserialize(std::string_view text) {
  auto v = json::parse_strict(text);
  if (!v) return std::unexpected(v.error());
  return read(*v);
}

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

Result<sql::Connection> Vault::drafts_db() const {
  auto db = KC_TRY(recovery::database(state_ / "drafts.sqlite", kDraftsTable));
  // A commit ends by emptying the journal and syncing it: durable when it
  // returns. Deleting the journal instead would need the folder synced too,
  // or a power cut could bring the journal back and undo the commit.
  KC_TRY_MAP(db.exec("PRAGMA journal_mode=TRUNCATE;"), vault::db_error);
  return db;
}

Result<void> Vault::checkpoint(const DraftRecord& record) const {
  if (!valid(record, id_))
    return std::unexpected(vault::error(code::invalid_request, "복구용 편집 기록이 유효하지 않습니다."));
  std::optional<std::string> stored;
  if (record.content != record.base.content || record.pending_save) {
    // Text that is not UTF-8 would come back with replacement characters:
    // a draft that no longer holds what was typed.
    stored = exact_text(record);
    if (!stored) return std::unexpected(vault::error(code::invalid_request, "편집 기록을 변환하지 못했습니다."));
  }

  auto locks = KC_TRY(lock());
  auto db = KC_TRY(drafts_db());
  // A record of megabytes outgrows SQLite's page cache: spilling it syncs the
  // journal again for every spill, so the pages stay in memory (as many as
  // the record has) until the commit writes them. The older record's pages
  // are freed by the update; zeroing them would journal and write it once
  // more, and the next record takes those pages anyway.
  KC_TRY_MAP(db.exec("PRAGMA cache_spill=OFF; PRAGMA secure_delete=FAST;"), vault::db_error);
  KC_TRY_MAP(db.execute("INSERT INTO drafts VALUES(?1,?2,?3) ON CONFLICT(id) DO UPDATE SET "
                        "sequence=excluded.sequence,record=excluded.record WHERE drafts.sequence < excluded.sequence",
                        record.draft_id, static_cast<std::int64_t>(record.sequence), stored),
             vault::db_error);
  return {};
}

Result<std::vector<DraftRecord>> Vault::drafts() const {
  auto db = KC_TRY(drafts_db());
  auto st = KC_TRY_MAP(db.prepare("SELECT record FROM drafts WHERE record IS NOT NULL ORDER BY id"), vault::db_error);
  std::vector<std::string> texts;
  while (KC_TRY_MAP(st.step(), vault::db_error)) texts.push_back(st.text(0));
  std::vector<DraftRecord> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    auto record = DraftRecord::deserialize(text);
    if (!record)
      return std::unexpected(
          vault::error(code::recovery_required, "복구 기록을 읽지 못했습니다. 상태 데이터를 보존하세요."));
    out.push_back(std::move(*record));
  }
  return out;
}

Result<void> Vault::discard_draft(std::string_view id, std::uint32_t sequence) const {
  auto locks = KC_TRY(lock());
  auto db = KC_TRY(drafts_db());
  KC_TRY_MAP(db.execute("UPDATE drafts SET record=NULL,sequence=sequence+1 WHERE id=?1 AND sequence=?2", id,
                        static_cast<std::int64_t>(sequence)),
             vault::db_error);
  if (db.changes() == 0)
    return std::unexpected(vault::error(code::conflict, "복구 기록이 변경되었습니다. 다시 확인하세요."));
  return {};
}

Result<std::optional<DocumentSnapshot>> Vault::saved_attempt(std::string_view path, const SaveAttempt& attempt) const {
  auto [locks, db] = KC_TRY(session());
  std::string digest = vault::request_digest(path, attempt.revision, attempt.draft);
  auto st = KC_TRY_MAP(db.prepare("SELECT digest,result FROM journal WHERE request=?1 AND status='committed'"),
                       vault::db_error);
  KC_TRY_MAP(st.bind(1, attempt.id), vault::db_error);
  if (!KC_TRY_MAP(st.step(), vault::db_error)) return std::optional<DocumentSnapshot>();
  if (st.text(0) != digest)
    return std::unexpected(
        vault::error(code::idempotency_mismatch, "복구 기록의 저장 요청이 일치하지 않습니다."));
  return vault::replayed_result(st.optional_text(1), std::string_view(attempt.draft));
}

}  // namespace knowledge_core
