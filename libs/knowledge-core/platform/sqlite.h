// A thin RAII layer over the SQLite C API: connections, prepared statements
// and transactions. Values are always bound, never pasted into SQL text.
//
// Failures come back as sql::Error; each caller maps them with its own rule
// (vault::db_error for the state, draft and registry databases, the index's
// own mapping for search.sqlite).
//
// Debian 12 ships SQLite 3.40.1, which has everything the databases here use:
// FTS5 with the unicode61 and trigram tokenizers, bm25 with column weights,
// upserts (3.24), VACUUM INTO (3.27) and the JSON functions.
#pragma once

#include <sqlite3.h>

#include "error.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace knowledge_core::sql {

struct Error {
  // SQLite's extended result code, or 0 for a failure of this layer (no row
  // where one was expected, a column of an unexpected type, ...).
  int code = 0;
  std::string message;
  // The errno of the operating-system call behind an I/O failure, else 0.
  int system_errno = 0;

  int primary() const { return code & 0xff; }
  // SQLITE_FULL, or an I/O failure because the disk has no room left.
  bool disk_full() const;
};

template <class T>
using Expected = std::expected<T, Error>;

// A failure that the library did not report itself.
Error misuse(std::string message);

struct Blob {
  std::span<const std::byte> bytes;
  Blob(std::span<const std::byte> b) : bytes(b) {}
  Blob(std::string_view s) : bytes(std::as_bytes(std::span(s.data(), s.size()))) {}
};

// An address handed to an SQL function that asks for the same `type`
// (sqlite3_bind_pointer); SQL itself sees NULL. The caller keeps the object
// alive while the statement runs; `type` is a string constant.
struct Pointer {
  void* address = nullptr;
  const char* type = "";
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  ~Statement();

  // Parameters are 1-based, as in SQL's ?1.
  [[nodiscard]] Expected<void> bind(int index, std::int64_t v);
  [[nodiscard]] Expected<void> bind(int index, int v) { return bind(index, std::int64_t{v}); }
  [[nodiscard]] Expected<void> bind(int index, bool v) { return bind(index, std::int64_t{v ? 1 : 0}); }
  [[nodiscard]] Expected<void> bind(int index, double v);
  [[nodiscard]] Expected<void> bind(int index, std::string_view text);
  [[nodiscard]] Expected<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] Expected<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  [[nodiscard]] Expected<void> bind(int index, Blob blob);
  [[nodiscard]] Expected<void> bind(int index, Pointer pointer);
  [[nodiscard]] Expected<void> bind(int index, std::nullopt_t);
  template <class T>
  [[nodiscard]] Expected<void> bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, std::nullopt);
  }

  // Binds ?1, ?2, ... in order.
  template <class... A>
  [[nodiscard]] Expected<void> bind_all(const A&... args) {
    int i = 0;
    Expected<void> r;
    ((r.has_value() ? (void)(r = bind(++i, args)) : (void)0), ...);
    return r;
  }

  // One step: true when a row is ready, false when the statement is done.
  [[nodiscard]] Expected<bool> step();
  // Steps to the end, ignoring rows.
  [[nodiscard]] Expected<void> run();
  void reset();

  int columns() const;
  bool is_null(int col) const;
  std::int64_t integer(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::optional<std::string> optional_text(int col) const;
  std::string blob(int col) const;
  std::optional<std::string> optional_blob(int col) const;
  int type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...

 private:
  friend class Connection;
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  Error error(int rc) const;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class Open { read_write_create, read_write, read_only };

class Connection {
 public:
  Connection() = default;
  Connection(Connection&& o) noexcept : cache_(std::move(o.cache_)), db_(std::exchange(o.db_, nullptr)) {}
  Connection& operator=(Connection&& o) noexcept;
  ~Connection();

  [[nodiscard]] static Expected<Connection> open(const std::filesystem::path& file, Open mode = Open::read_write_create);

  [[nodiscard]] Expected<void> busy_timeout(std::chrono::milliseconds ms);
  // Runs a batch of statements without parameters.
  [[nodiscard]] Expected<void> exec(std::string_view sql);
  [[nodiscard]] Expected<Statement> prepare(std::string_view sql);

  // prepare + bind + run to the end.
  template <class... A>
  [[nodiscard]] Expected<void> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return b;
    return st->run();
  }

  // The first column of the first row; an error when there is no row.
  template <class... A>
  [[nodiscard]] Expected<std::int64_t> query_integer(std::string_view sql, const A&... args) {
    return first_row(sql, [](Statement& s) { return s.integer(0); }, args...);
  }
  template <class... A>
  [[nodiscard]] Expected<std::string> query_text(std::string_view sql, const A&... args) {
    return first_row(sql, [](Statement& s) { return s.text(0); }, args...);
  }

  // A statement prepared once per connection and kept, for the statements
  // that run once per row of another query. Reset before it is handed out.
  [[nodiscard]] Expected<Statement*> cached(std::string_view sql);

  std::int64_t changes() const;
  sqlite3* handle() const { return db_; }
  Error error(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  template <class F, class... A>
  auto first_row(std::string_view sql, F&& read, const A&... args)
      -> Expected<decltype(read(std::declval<Statement&>()))> {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all(args...); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(misuse("query returned no rows"));
    return read(*st);
  }

  // Declared before db_'s destruction point: statements finalize first.
  std::unique_ptr<std::map<std::string, Statement, std::less<>>> cache_;
  sqlite3* db_ = nullptr;
};

enum class Begin { deferred, immediate };

// Rolls back unless commit() succeeded. Holds the raw handle, so it stays
// valid when the Connection object that made it is moved.
class Transaction {
 public:
  [[nodiscard]] static Expected<Transaction> begin(Connection& db, Begin kind = Begin::deferred);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&& o) noexcept;
  ~Transaction();

  [[nodiscard]] Expected<void> commit();
  // Rolls back now; what happens on drop anyway.
  void rollback();
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

}  // namespace knowledge_core::sql

namespace knowledge_core::vault {

// The database mapping for the state, draft and registry databases: busy or
// locked, corrupt or not a database, anything else. The search index has its
// own mapping.
VaultError db_error(const sql::Error& e);

}  // namespace knowledge_core::vault
