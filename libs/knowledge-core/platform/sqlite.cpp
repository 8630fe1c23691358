#include "platform/sqlite.h"

#include <cerrno>

namespace knowledge_core::sql {

Error misuse(std::string message) { return Error{0, std::move(message)}; }

bool Error::disk_full() const {
  return primary() == SQLITE_FULL ||
         ((primary() == SQLITE_IOERR || primary() == SQLITE_CANTOPEN) && (system_errno == ENOSPC || system_errno == EDQUOT));
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(o.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Error Statement::error(int rc) const {
  sqlite3* db = sqlite3_db_handle(stmt_);
  // sqlite3_errmsg describes the most recent failure on the connection,
  // which is this one; fall back to the code's standard text.
  const char* m = db ? sqlite3_errmsg(db) : nullptr;
  int code = db ? sqlite3_extended_errcode(db) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  return Error{code, m ? m : sqlite3_errstr(rc), db ? sqlite3_system_errno(db) : 0};
}

#define KC_SQL_BIND(call)                      \
  do {                                         \
    int rc_ = (call);                          \
    if (rc_ != SQLITE_OK) return std::unexpected(error(rc_)); \
    return {};                                 \
  } while (0)

Expected<void> Statement::bind(int i, std::int64_t v) { KC_SQL_BIND(sqlite3_bind_int64(stmt_, i, v)); }
Expected<void> Statement::bind(int i, double v) { KC_SQL_BIND(sqlite3_bind_double(stmt_, i, v)); }
Expected<void> Statement::bind(int i, std::string_view t) {
  KC_SQL_BIND(sqlite3_bind_text64(stmt_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Expected<void> Statement::bind(int i, Blob b) {
  // A zero-length blob binds as an empty blob, not as NULL.
  static const char empty = 0;
  const void* data = b.bytes.empty() ? static_cast<const void*>(&empty) : b.bytes.data();
  KC_SQL_BIND(sqlite3_bind_blob64(stmt_, i, data, b.bytes.size(), SQLITE_TRANSIENT));
}
Expected<void> Statement::bind(int i, Pointer p) {
  KC_SQL_BIND(sqlite3_bind_pointer(stmt_, i, p.address, p.type, nullptr));
}
Expected<void> Statement::bind(int i, std::nullopt_t) { KC_SQL_BIND(sqlite3_bind_null(stmt_, i)); }

#undef KC_SQL_BIND

Expected<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = error(rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

Expected<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::columns() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
std::int64_t Statement::integer(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::real(int c) const { return sqlite3_column_double(stmt_, c); }
int Statement::type(int c) const { return sqlite3_column_type(stmt_, c); }

std::string Statement::text(int c) const {
  const unsigned char* p = sqlite3_column_text(stmt_, c);
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_text(int c) const {
  if (is_null(c)) return std::nullopt;
  return text(c);
}

std::string Statement::blob(int c) const {
  const void* p = sqlite3_column_blob(stmt_, c);
  int n = sqlite3_column_bytes(stmt_, c);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

std::optional<std::string> Statement::optional_blob(int c) const {
  if (is_null(c)) return std::nullopt;
  return blob(c);
}

Connection& Connection::operator=(Connection&& o) noexcept {
  if (this != &o) {
    cache_.reset();
    sqlite3_close_v2(db_);
    cache_ = std::move(o.cache_);
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  cache_.reset();
  sqlite3_close_v2(db_);
}

Expected<Statement*> Connection::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<std::map<std::string, Statement, std::less<>>>();
  auto it = cache_->find(sql);
  if (it == cache_->end()) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    it = cache_->emplace(std::string(sql), std::move(*st)).first;
  }
  it->second.reset();
  return &it->second;
}

Error Connection::error(int rc) const {
  const char* m = db_ ? sqlite3_errmsg(db_) : nullptr;
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  return Error{code, m ? m : sqlite3_errstr(rc), db_ ? sqlite3_system_errno(db_) : 0};
}

Expected<Connection> Connection::open(const std::filesystem::path& file, Open mode) {
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case Open::read_write_create:
      flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
      break;
    case Open::read_write:
      flags |= SQLITE_OPEN_READWRITE;
      break;
    case Open::read_only:
      flags |= SQLITE_OPEN_READONLY;
      break;
  }
  // Memory statistics make every allocation of every connection take one
  // process-wide mutex, which serialises searches running on several
  // threads; nothing here reads the statistics. The setting only takes
  // before the library's first use, which is this call.
  [[maybe_unused]] static const int unmetered = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  Connection c(db);  // closes the handle on every path out
  if (rc != SQLITE_OK) {
    Error e = db ? c.error(rc) : Error{rc, sqlite3_errstr(rc)};
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return c;
}

Expected<void> Connection::busy_timeout(std::chrono::milliseconds ms) {
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms.count()));
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

Expected<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    return std::unexpected(error(rc));
  }
  if (!s) return std::unexpected(misuse("empty statement"));
  return Statement(s);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

Expected<Transaction> Transaction::begin(Connection& db, Begin kind) {
  auto r = db.exec(kind == Begin::immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!r) return std::unexpected(r.error());
  return Transaction(db.handle());
}

Transaction& Transaction::operator=(Transaction&& o) noexcept {
  if (this != &o) {
    rollback();
    db_ = std::exchange(o.db_, nullptr);
  }
  return *this;
}

Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  // Nothing to report from here: a failed rollback leaves SQLite to roll the
  // transaction back when the connection closes.
  if (db_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  db_ = nullptr;
}

Expected<void> Transaction::commit() {
  int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    const char* m = sqlite3_errmsg(db_);
    return std::unexpected(Error{sqlite3_extended_errcode(db_), m ? m : sqlite3_errstr(rc), sqlite3_system_errno(db_)});
  }
  db_ = nullptr;
  return {};
}

}  // namespace knowledge_core::sql

namespace knowledge_core::vault {

VaultError db_error(const sql::Error& e) {
  if (e.disk_full()) return disk_full();
  switch (e.primary()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return error(code::busy, "저장 상태가 사용 중입니다. 다시 시도하세요.");
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return state_damaged(e.message);
    case SQLITE_READONLY:
      // A state folder (or file) that cannot be written: the file-system
      // mapping's permission error, not a journal to recover.
      return fs_error(EACCES);
    default:
      return error(code::recovery_required, "저장 상태를 확인하지 못했습니다. 원본과 상태 데이터를 보존하세요.");
  }
}

}  // namespace knowledge_core::vault
