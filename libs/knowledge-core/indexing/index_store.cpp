// The index's schema (version 3; Debian's SQLite 3.40.1 is the oldest we
// build on, and has everything used here: FTS5 with unicode61 and trigram,
// bm25 with column weights, upserts), its migrations and its operations.
#include "indexing/index_store.h"

#include <atomic>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>
#include <variant>

#include "embedding/passage.h"
#include "indexing/bm25_parts.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "text/json.h"
#include "text/unicode.h"

namespace knowledge_core::indexing {

namespace {

// Opens the search database, brings its schema up to date, and reads and writes what it holds
// about notes, chunks and vectors. IndexStore::open goes through connect, which migrates an old
// file in one transaction and refuses a newer one. Staged writes open a transaction, replace a
// note's rows through forget and write_note, and hand the transaction back for the caller to
// commit; relabel then fills in identity and stamp. Vectors count only for the model named in
// meta, so adopt_model must record it before store_vectors or restore_vectors can write. One
// connection serves every IndexStore method.
constexpr int kSchemaVersion = 3;
constexpr auto kBusyTimeout = std::chrono::milliseconds(600);
constexpr auto kWalDeadline = std::chrono::milliseconds(600);
constexpr auto kWalRetry = std::chrono::milliseconds(5);

// One chunk id ties the tables together: chunks.id is the rowid in both full-text tables and the
// key of chunk_vector. No foreign keys are declared, so whoever deletes chunks must delete the
// dependent rows too, as forget does. AUTOINCREMENT keeps a deleted chunk's id from being given
// out again in this file, so a vector computed for an old chunk cannot land on a new one.
constexpr std::string_view kSchema =
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE notes(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, document_id TEXT NOT NULL, "
    "revision TEXT NOT NULL, hash TEXT NOT NULL, title TEXT NOT NULL, title_key TEXT NOT NULL, "
    "name_key TEXT NOT NULL, mtime INTEGER, size INTEGER);"
    "CREATE INDEX notes_title_key ON notes(title_key);"
    "CREATE INDEX notes_name_key ON notes(name_key);"
    "CREATE TABLE chunks(id INTEGER PRIMARY KEY AUTOINCREMENT, note INTEGER NOT NULL, ordinal INTEGER NOT NULL, "
    "heading_path TEXT NOT NULL, line_start INTEGER NOT NULL, line_end INTEGER NOT NULL, "
    "byte_start INTEGER NOT NULL, byte_end INTEGER NOT NULL);"
    "CREATE INDEX chunks_note ON chunks(note);"
    "CREATE TABLE exact_term(term TEXT NOT NULL, note INTEGER NOT NULL, field INTEGER NOT NULL);"
    "CREATE INDEX exact_term_term ON exact_term(term);"
    "CREATE INDEX exact_term_note ON exact_term(note);"
    "CREATE TABLE skipped(path TEXT PRIMARY KEY, reason TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE fts_morph USING fts5(title, path, headings, body, tokenize='unicode61');"
    "CREATE VIRTUAL TABLE fts_exact USING fts5(title, path, body, tokenize='trigram');";

// Kept apart from the full schema because files at version 1 need this table as well as new ones;
// IF NOT EXISTS lets both take the same step.
constexpr std::string_view kVectorTable =
    "CREATE TABLE IF NOT EXISTS chunk_vector(chunk INTEGER PRIMARY KEY, vector BLOB NOT NULL);";

// Version 0 files have no mtime/size yet either: the full schema above is
// the version-3 one, so those columns are added only for versions 1 and 2.
constexpr std::string_view kEmptyAll =
    "DELETE FROM fts_morph; DELETE FROM fts_exact; DELETE FROM exact_term; DELETE FROM chunk_vector; "
    "DELETE FROM chunks; DELETE FROM notes; DELETE FROM skipped; DELETE FROM meta;";

// Needs key to be unique, which the primary key of meta gives: the first write of a key inserts it
// and later ones replace its value.
constexpr std::string_view kUpsertMeta =
    "INSERT INTO meta VALUES (?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value";

// Marks a file that a newer schema or a newer generation wrote. Keeping it apart from sql::Error
// lets open report it differently and leave the file where it is, whereas damage moves the file
// aside.
struct Unsupported {};

template <class T>
using Step = std::expected<T, std::variant<sql::Error, Unsupported>>;

// The outer result carries a database failure and the inner optional a key that has no row, so a
// caller can tell "could not read" from "never written".
sql::Expected<std::optional<std::string>> read_meta(sql::Connection& db, std::string_view key) {
  auto st = db.prepare("SELECT value FROM meta WHERE key=?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(key); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

// A missing meta table (a version-0 file during the first migration step)
// reads as no generations.
std::pair<std::uint32_t, std::uint32_t> generations(sql::Connection& db) {
  // Either generation comes back as 0 when its row is absent or its text is not a plain number,
  // and migrate takes 0 as a reason to start the index over.
  auto a = read_meta(db, "analyzer_gen");
  auto c = read_meta(db, "chunker_gen");
  auto gen = [](const sql::Expected<std::optional<std::string>>& v) {
    if (!v || !*v) return store::parse_generation(std::nullopt);
    return store::parse_generation(**v);
  };
  return {gen(a), gen(c)};
}

// Must run inside a write transaction, so that a failure at any step undoes the earlier ones. Each
// step tests the version read at the start: version 0 gets the full schema and the vector table,
// version 1 the vector table and the two columns, version 2 the columns alone, and all three end
// at version 3.
Step<void> migrate(sql::Connection& db) {
  auto v = db.query_integer("PRAGMA user_version");
  if (!v) return std::unexpected(v.error());
  if (*v > kSchemaVersion) return std::unexpected(Unsupported{});
  auto run = [&](std::string_view sql) -> Step<void> {
    if (auto r = db.exec(sql); !r) return std::unexpected(r.error());
    return {};
  };
  if (*v == 0)
    if (auto r = run(kSchema); !r) return r;
  if (*v == 0 || *v == 1)
    if (auto r = run(kVectorTable); !r) return r;
  if (*v == 1 || *v == 2)
    if (auto r = run("ALTER TABLE notes ADD COLUMN mtime INTEGER; ALTER TABLE notes ADD COLUMN size INTEGER;"); !r)
      return r;
  if (*v != kSchemaVersion)
    if (auto r = run("PRAGMA user_version=3"); !r) return r;

  auto [a, c] = generations(db);
  // Tables of a known schema can still hold terms or chunks cut by newer rules. Generation 2 or
  // above in either key is refused before anything is deleted, so the newer index stays intact.
  if (a >= 2 || c >= 2) return std::unexpected(Unsupported{});
  if (a != 0 && c != 0) return {};
  // Reached whenever either generation is 0, which includes every brand-new file, since the schema
  // writes no meta rows. Emptying comes before the stamps because it clears meta as well; in the
  // other order the new generations would be lost and the next open would empty the index again.
  if (auto r = run(kEmptyAll); !r) return r;
  for (const char* key : {"analyzer_gen", "chunker_gen"}) {
    if (auto r = db.execute("INSERT INTO meta VALUES (?1, ?2)", key, "1"); !r) return std::unexpected(r.error());
  }
  return {};
}

// Returns at once when the file is already in WAL mode, which is the usual case after the first
// open. A busy file is tried again every 5 ms until 600 ms have passed since the call began; other
// errors, and a busy one after the deadline, go to the caller.
Step<void> switch_to_wal(sql::Connection& db) {
  auto deadline = std::chrono::steady_clock::now() + kWalDeadline;
  for (;;) {
    auto mode = db.query_text("PRAGMA journal_mode");
    sql::Expected<void> step;
    if (mode) {
      std::string m = *mode;
      // The cast to unsigned char matters because tolower is undefined for negative values, which
      // a plain char can hold.
      for (char& ch : m) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (m == "wal") return {};
      // The mode the pragma answers is not examined: a file that cannot
      // switch keeps working in its own mode.
      auto set = db.query_text("PRAGMA journal_mode=WAL");
      if (set) return {};
      step = std::unexpected(set.error());
    } else {
      step = std::unexpected(mode.error());
    }
    // Both branches above either return or store an error in `step`, so step.error() can be read
    // here without testing for success.
    if (step.error().primary() == SQLITE_BUSY && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(kWalRetry);
      continue;
    }
    return std::unexpected(step.error());
  }
}

// passage_key(title, heading_path, body): the 32-byte key of a chunk's
// passage, so kept vectors can be matched inside SQLite.
void passage_key_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // sqlite3_value_text has to come before sqlite3_value_bytes: the first may convert the value to
  // UTF-8, and the second then gives the length of that converted text. A NULL argument becomes an
  // empty string.
  auto text = [&](int i) {
    const unsigned char* p = sqlite3_value_text(argv[i]);
    return std::string_view(p ? reinterpret_cast<const char*>(p) : "", static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
  };
  auto key = store::passage_key(store::chunk_passage(text(0), text(1), text(2)));
  // `key` is a local array, so SQLITE_TRANSIENT is needed to make SQLite take its own copy before
  // this function returns.
  sqlite3_result_blob(ctx, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
}

// Read once for each unmapped connection as it opens. It is atomic because a change may come from
// one thread while another is opening a connection.
std::atomic<std::int64_t> search_cache_kib{16384};

// A keyword search's connection writes nothing. When it closes last it
// leaves the log and its shared-memory file in place, the log emptied (the
// size limit acts only when a writer restarts the log or the last connection
// closes, and a pass can leave it hundreds of MB long), rather than deleting
// both for the next search to create again.
sql::Expected<void> keep_log_files(sql::Connection& db) {
  int keep = 1;
  if (int rc = sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep); rc != SQLITE_OK)
    return std::unexpected(db.error(rc));
  // The minus sign makes SQLite read cache_size as KiB rather than pages: the default of 16384
  // gives "cache_size=-16384", a 16 MiB cache.
  return db.exec("PRAGMA journal_size_limit=0; PRAGMA cache_size=-" + std::to_string(search_cache_kib.load()));
}

// The order of the steps counts. The busy timeout is set before any statement can meet a lock, the
// SQL functions are registered before anything can call them, and the version is checked before
// the journal mode is touched, so a file from a newer schema is refused without being changed.
Step<sql::Connection> connect(const std::filesystem::path& folder, Mapping mapping) {
  auto db = sql::Connection::open(folder / "search.sqlite");
  if (!db) return std::unexpected(db.error());
  if (auto r = db->busy_timeout(kBusyTimeout); !r) return std::unexpected(r.error());
  // passage_key is registered on every connection, because the queries that save and restore
  // vectors call it by name. DETERMINISTIC promises the same key for the same texts, and
  // DIRECTONLY keeps it out of triggers and views stored in the database file.
  if (int rc = sqlite3_create_function_v2(db->handle(), "passage_key", 3,
                                          SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY, nullptr,
                                          passage_key_sql, nullptr, nullptr, nullptr);
      rc != SQLITE_OK)
    return std::unexpected(db->error(rc));
  if (auto r = register_bm25_parts(*db); !r) return std::unexpected(r.error());
  auto version = db->query_integer("PRAGMA user_version");
  if (!version) return std::unexpected(version.error());
  if (*version > kSchemaVersion) return std::unexpected(Unsupported{});
  if (auto r = switch_to_wal(*db); !r) return std::unexpected(r.error());
  if (auto r = db->exec("PRAGMA synchronous=NORMAL"); !r) return std::unexpected(r.error());
  // A long-lived connection reads through a memory map, sharing the
  // system's page cache instead of copying each page in with a read call.
  // A search's connection lives for a few milliseconds, less than it takes
  // to tear down a large map.
  if (mapping == Mapping::mapped) {
    // The map may cover up to 1 GiB (1073741824 bytes) of the file; the private page cache is
    // limited to 16 MiB.
    if (auto r = db->exec("PRAGMA mmap_size=1073741824; PRAGMA cache_size=-16384"); !r)
      return std::unexpected(r.error());
  } else if (auto r = keep_log_files(*db); !r) {
    return std::unexpected(r.error());
  }
  // An up-to-date file is handed over without taking the write lock, so ordinary opens do not
  // queue behind a writer that is busy staging notes.
  if (*version == kSchemaVersion && generations(*db) == std::pair<std::uint32_t, std::uint32_t>{1, 1})
    return std::move(*db);

  // Immediate takes the write lock before migrate reads the version again. When two processes open
  // the same old file, the second waits, then finds version 3 with both generations set and
  // changes nothing.
  auto tx = sql::Transaction::begin(*db, sql::Begin::immediate);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = migrate(*db); !r) return std::unexpected(r.error());  // the transaction rolls back
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return std::move(*db);
}

constexpr std::string_view kFile = "search.sqlite";
constexpr std::string_view kPreviousFile = "search.sqlite.previous";
constexpr std::string_view kDamagedFile = "search.sqlite.damaged";

// Renames a database file and its write-ahead log (replacing what had those
// names); the shared-memory index belongs to the old name and is dropped.
Result<void> move_files(const std::filesystem::path& folder, std::string_view from, std::string_view to) {
  auto named = [&](std::string_view base, std::string_view suffix) { return folder / (std::string(base) + std::string(suffix)); };
  // The log goes before the database. If renaming the log fails, the function returns while the
  // database still has its old name, so the two stay together. A name that does not exist is no
  // error, since a cleanly closed database may have no log.
  for (std::string_view suffix : {"-wal", ""}) {
    auto moved = platform::rename(named(from, suffix), named(to, suffix));
    if (!moved && !platform::is_not_found(moved.error())) return moved;
    if (!moved && suffix == "-wal") (void)platform::remove_file(named(to, suffix));  // no stale log for the new file
  }
  for (std::string_view base : {from, to}) {
    auto removed = platform::remove_file(named(base, "-shm"));
    if (!removed && !platform::is_not_found(removed.error())) return removed;
  }
  return {};
}

// Files that are already gone are skipped, so this can be run again after a partial removal; any
// other failure stops it and is returned.
Result<void> remove_files(const std::filesystem::path& folder, std::string_view base) {
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    auto removed = platform::remove_file(folder / (std::string(base) + std::string(suffix)));
    if (!removed && !platform::is_not_found(removed.error())) return removed;
  }
  return {};
}

VaultError unsupported() {
  return vault::error(code::unsupported_schema, "새 버전에서 만든 검색 색인입니다. 앱을 업데이트하세요.");
}

template <class T>
sql::Expected<T> fail(const sql::Error& e) {
  return std::unexpected(e);
}

}  // namespace

// Tests the primary result code, so the extended variants of SQLITE_CORRUPT count as damage as
// well. This test decides whether a file is set aside, so widening it would make more errors
// discard an index.
bool damaged(const sql::Error& e) { return e.primary() == SQLITE_CORRUPT || e.primary() == SQLITE_NOTADB; }

VaultError index_damaged() {
  return vault::error(code::index_unavailable, "검색 색인이 손상되었습니다. 색인은 원본에서 다시 만들 수 있습니다.");
}

// Turns a database error into what the user is told. Damage is tested first, then a lock held
// elsewhere, which is worth a retry, then a full disk; whatever remains is reported as the index
// being unavailable.
VaultError index_error(const sql::Error& e) {
  if (damaged(e)) return index_damaged();
  if (e.primary() == SQLITE_BUSY || e.primary() == SQLITE_LOCKED)
    return vault::error(code::busy, "검색 색인이 사용 중입니다. 다시 시도하세요.");
  if (e.disk_full()) return vault::disk_full();
  return vault::error(code::index_unavailable, "검색 색인을 읽거나 쓰지 못했습니다. 색인은 원본에서 다시 만들 수 있습니다.");
}

// Only damage leads to a second attempt, and there is just one: if the fresh file fails as well,
// its error is returned. An unsupported file holds no sql::Error, so get_if gives null and the
// file is neither moved nor replaced.
Result<IndexStore> IndexStore::open(const std::filesystem::path& folder, Mapping mapping) {
  auto report = [](const std::variant<sql::Error, Unsupported>& e) -> VaultError {
    if (std::holds_alternative<Unsupported>(e)) return unsupported();
    return index_error(std::get<sql::Error>(e));
  };
  auto first = connect(folder, mapping);
  if (first) return IndexStore(std::move(*first));
  if (auto* e = std::get_if<sql::Error>(&first.error()); e && damaged(*e)) {
    // Derived data: start again from nothing, the damaged file kept aside.
    KC_TRY(set_aside(folder));
    auto second = connect(folder, mapping);
    if (second) return IndexStore(std::move(*second));
    return std::unexpected(report(second.error()));
  }
  return std::unexpected(report(first.error()));
}

// Keeps one damaged copy at most, since a later one takes the same name and replaces it. No
// connection from this process should have the file open while it is renamed.
Result<void> IndexStore::set_aside(const std::filesystem::path& folder) {
  return move_files(folder, kFile, kDamagedFile);
}

Result<std::pair<IndexStore, KeptVectors>> IndexStore::open_fresh(const std::filesystem::path& folder) {
  // The old file moves out of the way first, so nothing of it (damage
  // included) can reach the new one except the vectors read below.
  bool had_previous = platform::metadata(folder / kFile, false).has_value();
  if (had_previous) KC_TRY(move_files(folder, kFile, kPreviousFile));
  // With the old file moved away, this open creates an empty database, and connect gives it the
  // full schema and both generations.
  IndexStore store = KC_TRY(open(folder));
  KeptVectors kept;
  if (had_previous) {
    auto carried = store.carry_vectors(folder / kPreviousFile);
    // The old file is deleted only after its vectors have been copied into a temporary table of
    // the new connection. A damaged one is kept under the damaged name instead. In both failure
    // branches `previous` is detached before its files are moved or deleted, and `kept` stays
    // empty, so the index opens without old vectors.
    if (carried) {
      kept = std::move(*carried);
      KC_TRY(remove_files(folder, kPreviousFile));
    } else if (damaged(carried.error())) {
      (void)store.db_.exec("DETACH DATABASE previous");
      KC_TRY(move_files(folder, kPreviousFile, kDamagedFile));
    } else {
      (void)store.db_.exec("DETACH DATABASE previous");
      KC_TRY(remove_files(folder, kPreviousFile));  // its vectors are made again
    }
  }
  // The new file has no model recorded, and restore_vectors refuses to write unless the recorded
  // model equals the kept one. Adopting it here is what lets the kept vectors return once the
  // notes have been indexed again.
  if (kept.model_gen) KC_TRY_MAP(store.adopt_model(*kept.model_gen), index_error);
  return std::pair{std::move(store), std::move(kept)};
}

// Attaches the old file to this connection so that one statement can read from it and write to the
// temporary table. An error after the attach returns with `previous` still attached; open_fresh
// detaches it.
sql::Expected<KeptVectors> IndexStore::carry_vectors(const std::filesystem::path& previous) {
  auto attach = db_.prepare("ATTACH DATABASE ?1 AS previous");
  if (!attach) return std::unexpected(attach.error());
  if (auto b = attach->bind(1, std::string_view(previous.native())); !b) return std::unexpected(b.error());
  if (auto r = attach->step(); !r) return std::unexpected(r.error());
  auto kept = kept_vectors_of("previous");
  if (!kept) return kept;
  if (auto r = db_.exec("DETACH DATABASE previous"); !r) return std::unexpected(r.error());
  return kept;
}

sql::Expected<std::optional<std::string>> IndexStore::meta(std::string_view key) { return read_meta(db_, key); }

// Asks whether the schema version and both generations are still the ones this code writes, for a
// connection that has been open while another process may have changed the file. One statement
// reads all three, so they belong to the same state.
sql::Expected<bool> IndexStore::current() {
  auto st = db_.cached("SELECT (SELECT user_version FROM pragma_user_version), "
                       "(SELECT value FROM meta WHERE key='analyzer_gen'), (SELECT value FROM meta WHERE key='chunker_gen')");
  if (!st) return std::unexpected(st.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto gen = [&](int col) { return store::parse_generation((*st)->optional_text(col)); };
  // The columns have to be read before the reset below, which ends the row. Resetting matters
  // because the statement is cached: left in mid-row, it would keep its read of the database open.
  bool current = (*st)->integer(0) == kSchemaVersion && gen(1) == 1 && gen(2) == 1;
  (*st)->reset();
  return current;
}

// Affects unmapped connections opened after the call; those already open keep the cache they were
// given.
void set_search_cache(std::int64_t kib) { search_cache_kib.store(kib); }

// Switches automatic checkpoints off and returns a holder that restores them when it is destroyed.
// If the setting was 1000, the outer holder remembers 1000 and sets 0; a nested call then reads 0
// and gets a holder with a null handle, whose destructor does nothing. The holder keeps the raw
// handle, so it must go before the connection closes.
sql::Expected<DeferredCheckpoint> IndexStore::defer_checkpoint() {
  auto previous = db_.query_integer("PRAGMA wal_autocheckpoint");
  if (!previous) return fail<DeferredCheckpoint>(previous.error());
  // Already deferred by an outer holder: that one checkpoints at its end.
  if (*previous == 0) return DeferredCheckpoint(nullptr, 0);
  if (auto r = db_.query_integer("PRAGMA wal_autocheckpoint=0"); !r) return fail<DeferredCheckpoint>(r.error());
  return DeferredCheckpoint(db_.handle(), static_cast<int>(*previous));
}

DeferredCheckpoint::~DeferredCheckpoint() {
  if (!db_) return;
  // Both steps are best effort: the next checkpoint folds the WAL anyway.
  sqlite3_wal_autocheckpoint(db_, previous_);
  sqlite3_stmt* st = nullptr;
  // PASSIVE copies what it can without waiting for readers or writers, so the destructor does not
  // block on them. sqlite3_finalize accepts a null statement, which covers a failed prepare.
  if (sqlite3_prepare_v2(db_, "PRAGMA wal_checkpoint(PASSIVE)", -1, &st, nullptr) == SQLITE_OK) sqlite3_step(st);
  sqlite3_finalize(st);
}

// ---- notes, chunks and stamps ----

sql::Expected<bool> IndexStore::forget(std::string_view path) {
  auto st = db_.cached("SELECT id FROM notes WHERE path=?1");
  if (!st) return fail<bool>(st.error());
  if (auto b = (*st)->bind_all(path); !b) return fail<bool>(b.error());
  auto row = (*st)->step();
  if (!row) return fail<bool>(row.error());
  if (!*row) return false;
  std::int64_t id = (*st)->integer(0);
  (*st)->reset();
  // The first three deletes find their rows through the chunks table, so they must run before the
  // chunks themselves go; otherwise full-text rows and vectors would stay behind with no note. The
  // note's own row goes last. The caller needs a transaction around all six, since this method
  // opens none.
  for (const char* sql : {
           "DELETE FROM fts_morph WHERE rowid IN (SELECT id FROM chunks WHERE note=?1)",
           "DELETE FROM fts_exact WHERE rowid IN (SELECT id FROM chunks WHERE note=?1)",
           "DELETE FROM chunk_vector WHERE chunk IN (SELECT id FROM chunks WHERE note=?1)",
           "DELETE FROM chunks WHERE note=?1",
           "DELETE FROM exact_term WHERE note=?1",
           "DELETE FROM notes WHERE id=?1",
       }) {
    auto del = db_.cached(sql);
    if (!del) return fail<bool>(del.error());
    if (auto b = (*del)->bind_all(id); !b) return fail<bool>(b.error());
    if (auto r = (*del)->run(); !r) return fail<bool>(r.error());
  }
  return true;
}

// Begins immediate, so a competing writer shows up here as a busy error rather than halfway
// through writing a note.
sql::Expected<sql::Transaction> IndexStore::begin_staging() { return sql::Transaction::begin(db_, sql::Begin::immediate); }

// Replaces whatever the index held for `path`. Call it inside the transaction from begin_staging:
// it opens none, and a failure partway leaves rows that only a rollback removes. Several notes may
// be written in the same transaction.
sql::Expected<void> IndexStore::write_note(std::string_view path, const PreparedNote& note) {
  // Statements run once per row of a note, for every note of a pass, so
  // they are prepared once per connection.
  auto run = [&](std::string_view sql, const auto&... args) -> sql::Expected<void> {
    auto st = db_.cached(sql);
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind_all(args...); !b) return b;
    return (*st)->run();
  };
  if (auto r = forget(path); !r) return std::unexpected(r.error());
  // The document id and revision are written empty, and mtime and size are left NULL. relabel
  // fills them in later, and until then stamps() leaves the note out.
  if (auto r = run("INSERT INTO notes(path, document_id, revision, hash, title, title_key, name_key) "
                   "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                   path, "", "", note.hash, note.title, note.title_key, note.name_key);
      !r)
    return r;
  // Has to be read before the next insert, because every insert on this connection changes the
  // last rowid. The terms and chunks below all refer to the note by this id.
  std::int64_t note_id = sqlite3_last_insert_rowid(db_.handle());
  for (const auto& t : note.terms)
    if (auto r = run("INSERT INTO exact_term VALUES (?1,?2,?3)", t.text, note_id, static_cast<std::int64_t>(t.field));
        !r)
      return r;
  std::int64_t ordinal = 0;
  for (const auto& c : note.chunks) {
    if (auto r = run("INSERT INTO chunks(note, ordinal, heading_path, line_start, line_end, byte_start, byte_end) "
                     "VALUES (?1,?2,?3,?4,?5,?6,?7)",
                     note_id, ordinal++, c.heading_path, std::int64_t{c.line_start}, std::int64_t{c.line_end},
                     std::int64_t{c.byte_start}, std::int64_t{c.byte_end});
        !r)
      return r;
    // Taken right after the chunk's own insert, before the full-text inserts change the last
    // rowid. Both full-text rows get it as their explicit rowid, which is how a match leads back
    // to its chunk.
    std::int64_t chunk_id = sqlite3_last_insert_rowid(db_.handle());
    if (auto r = run("INSERT INTO fts_morph(rowid, title, path, headings, body) VALUES (?1,?2,?3,?4,?5)", chunk_id,
                     note.morph_title, note.morph_path, c.morph_headings, c.morph_body);
        !r)
      return r;
    if (auto r = run("INSERT INTO fts_exact(rowid, title, path, body) VALUES (?1,?2,?3,?4)", chunk_id,
                     note.exact_title, note.exact_path, c.exact_body);
        !r)
      return r;
  }
  return {};
}

// Call it with the staging transaction still open. Outside a transaction, releasing the outermost
// savepoint would itself be a commit.
sql::Expected<void> IndexStore::settle_staged() {
  // FTS5 writes the terms it holds in memory when a savepoint is released,
  // so the work is done now rather than inside the commit.
  if (auto r = db_.exec("SAVEPOINT staged; RELEASE staged;"); !r) return r;
  // The pages that dirtied go to the log now too, and the log is synced:
  // the commit that follows (under the vault's write locks) then writes
  // little, and the state database's synced commit next to it does not queue
  // behind the system writing back hundreds of megabytes of log. Frames
  // without a commit record are ignored after a crash.
  if (int rc = sqlite3_db_cacheflush(db_.handle()); rc != SQLITE_OK) return std::unexpected(db_.error(rc));
  sqlite3_file* log = nullptr;
  if (int rc = sqlite3_file_control(db_.handle(), "main", SQLITE_FCNTL_JOURNAL_POINTER, &log); rc != SQLITE_OK)
    return std::unexpected(db_.error(rc));
  // SQLite can return a file object that is not open, shown by null pMethods; in that case there
  // is nothing to sync.
  if (log && log->pMethods)
    if (int rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); rc != SQLITE_OK) return std::unexpected(db_.error(rc));
  return {};
}

// With no note it returns an empty write transaction, so the caller can commit in the same way
// whether or not the index has something to change.
sql::Expected<sql::Transaction> IndexStore::stage(std::string_view path, const PreparedNote* note) {
  auto tx = begin_staging();
  if (!tx || !note) return tx;
  if (auto w = write_note(path, *note); !w) return std::unexpected(w.error());  // `tx` rolls back as it goes
  return tx;
}

// The flag tells whether the index held the note. The transaction comes back open in either case,
// and the deletion takes effect only when the caller commits it.
sql::Expected<std::pair<sql::Transaction, bool>> IndexStore::stage_removal(std::string_view path) {
  auto tx = sql::Transaction::begin(db_, sql::Begin::immediate);
  if (!tx) return std::unexpected(tx.error());
  auto removed = forget(path);
  if (!removed) return std::unexpected(removed.error());
  return std::pair<sql::Transaction, bool>(std::move(*tx), *removed);
}

// The hash in the WHERE clause ties the label to the text that was indexed. If the note has since
// been indexed with other content, no row matches and the call still succeeds, leaving the newer
// row alone.
sql::Expected<void> IndexStore::relabel(std::string_view path, const Entry& entry, const std::optional<Stamp>& stamp) {
  std::optional<std::int64_t> mtime, size;
  if (stamp) {
    mtime = stamp->mtime;
    size = stamp->size;
  }
  auto st = db_.cached("UPDATE notes SET document_id=?2, revision=?3, mtime=?4, size=?5 WHERE path=?1 AND hash=?6");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all(path, entry.document_id, entry.revision, mtime, size, entry.hash); !b) return b;
  return (*st)->run();
}

sql::Expected<std::map<std::string, Entry>> IndexStore::entries() {
  auto st = db_.prepare("SELECT path, document_id, revision, hash FROM notes");
  if (!st) return std::unexpected(st.error());
  std::map<std::string, Entry> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.emplace(st->text(0), Entry{st->text(1), st->text(2), st->text(3)});
  }
  return out;
}

sql::Expected<std::map<std::string, Stamp>> IndexStore::stamps() {
  auto st = db_.prepare("SELECT path, mtime, size FROM notes WHERE mtime IS NOT NULL AND size IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  std::map<std::string, Stamp> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.emplace(st->text(0), Stamp{st->integer(1), st->integer(2)});
  }
  return out;
}

// All stamps are written in one transaction, so either all of them are stored or none, and there
// is one commit instead of one per note. As in relabel, a note whose hash has changed is passed
// over without an error.
sql::Expected<void> IndexStore::record_stamps(const std::vector<StampRecord>& records) {
  if (records.empty()) return {};
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  auto st = db_.prepare("UPDATE notes SET mtime=?3, size=?4 WHERE path=?1 AND hash=?2");
  if (!st) return std::unexpected(st.error());
  for (const auto& r : records) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so each
    // round resets it first.
    st->reset();
    if (auto b = st->bind_all(r.path, r.hash, r.stamp.mtime, r.stamp.size); !b) return b;
    if (auto x = st->run(); !x) return x;
  }
  return tx->commit();
}

// Removes the content and the record of the last reconciliation together, so an emptied index does
// not claim to be complete. The generations and the model stay in meta: without the generations,
// the next open would take the file for an outdated one.
sql::Expected<void> IndexStore::clear() {
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  if (auto r = db_.exec("DELETE FROM fts_morph; DELETE FROM fts_exact; DELETE FROM exact_term; "
                        "DELETE FROM chunk_vector; DELETE FROM chunks; DELETE FROM notes; DELETE FROM skipped; "
                        "DELETE FROM meta WHERE key IN ('reconciled_at', 'reconciled_complete');");
      !r)
    return r;
  return tx->commit();
}

// The model's name stays in meta, so store_vectors goes on accepting new vectors from the same
// model.
sql::Expected<void> IndexStore::clear_vectors() { return db_.exec("DELETE FROM chunk_vector"); }

sql::Expected<bool> IndexStore::holds(std::string_view path) {
  auto st = db_.prepare("SELECT 1 FROM notes WHERE path=?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(1, path); !b) return std::unexpected(b.error());
  return st->step();
}

sql::Expected<Reconciled> IndexStore::reconciled() {
  Reconciled out;
  auto st = db_.prepare("SELECT path, reason FROM skipped ORDER BY path");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.skipped.push_back(SkippedEntry{st->text(0), st->text(1)});
  }
  auto at = meta("reconciled_at");
  if (!at) return std::unexpected(at.error());
  if (*at) out.at = store::parse_ms(**at);
  auto complete = meta("reconciled_complete");
  if (!complete) return std::unexpected(complete.error());
  // Anything but exactly "1", including a missing key, counts as incomplete.
  out.complete = *complete && **complete == "1";
  return out;
}

// Replaces the skipped list, the time and the flag in a single transaction, so another connection
// sees either the old result or the new one. If a path appears twice in the list, the later reason
// wins.
sql::Expected<void> IndexStore::set_reconciled(const Reconciled& r) {
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  if (auto x = db_.exec("DELETE FROM skipped"); !x) return x;
  auto st = db_.prepare("INSERT OR REPLACE INTO skipped VALUES (?1,?2)");
  if (!st) return std::unexpected(st.error());
  for (const auto& s : r.skipped) {
    st->reset();
    if (auto b = st->bind_all(s.path, s.reason); !b) return b;
    if (auto x = st->run(); !x) return x;
  }
  if (auto x = db_.execute(kUpsertMeta, "reconciled_at", r.at ? store::format_ms(*r.at) : std::string("0")); !x)
    return x;
  if (auto x = db_.execute(kUpsertMeta, "reconciled_complete", r.complete ? "1" : "0"); !x) return x;
  return tx->commit();
}

sql::Expected<std::uint32_t> IndexStore::count() {
  auto n = db_.query_integer("SELECT count(*) FROM notes");
  if (!n) return std::unexpected(n.error());
  return static_cast<std::uint32_t>(*n);
}

// ---- vectors ----

sql::Expected<void> IndexStore::adopt_model(std::string_view model) {
  auto current = meta("model_gen");
  if (!current) return std::unexpected(current.error());
  auto form = meta("passage_form");
  if (!form) return std::unexpected(form.error());
  bool same_model = *current && **current == model;
  if (same_model && *form && **form == "nfc") return {};

  auto tx = sql::Transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  if (same_model) {
    // Vectors made before passages were normalised stay only where the
    // normalisation changes nothing.
    auto st = db_.prepare("SELECT chunks.id, notes.title, chunks.heading_path FROM chunk_vector "
                          "JOIN chunks ON chunks.id = chunk_vector.chunk JOIN notes ON notes.id = chunks.note");
    if (!st) return std::unexpected(st.error());
    std::vector<std::int64_t> stale;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string title = st->text(1), headings = st->text(2);
      if (text::nfc(title) != title || text::nfc(headings) != headings) stale.push_back(st->integer(0));
    }
    // The ids are gathered first and deleted here, after the query has run to its end, so
    // chunk_vector is not changed while it is being read.
    for (auto id : stale)
      if (auto r = db_.execute("DELETE FROM chunk_vector WHERE chunk=?1", id); !r) return r;
  } else {
    if (auto r = db_.exec("DELETE FROM chunk_vector"); !r) return r;
  }
  if (auto r = db_.execute(kUpsertMeta, "model_gen", model); !r) return r;
  if (auto r = db_.execute(kUpsertMeta, "passage_form", "nfc"); !r) return r;
  return tx->commit();
}

// Returns at most `limit` chunks in ascending id order, starting after `after`, so a caller can
// page by passing the last id it got. If chunks 3, 7 and 9 lack vectors, a limit of 2 after 0
// gives 3 and 7, and after 7 gives 9. Chunks that could not be embedded are thus passed over
// instead of coming back each time.
sql::Expected<std::vector<ChunkToEmbed>> IndexStore::chunks_without_vector(std::uint32_t limit, std::int64_t after) {
  if (!without_vector_) {
    auto st = db_.prepare(
        "SELECT chunks.id, notes.title, chunks.heading_path, fts_exact.body FROM chunks "
        "JOIN notes ON notes.id = chunks.note JOIN fts_exact ON fts_exact.rowid = chunks.id "
        "WHERE chunks.id > ?2 AND NOT EXISTS (SELECT 1 FROM chunk_vector WHERE chunk_vector.chunk=chunks.id) "
        "ORDER BY chunks.id LIMIT ?1");
    if (!st) return std::unexpected(st.error());
    without_vector_ = std::move(*st);
  }
  // The statement is kept between calls because this query runs once per batch. It is reset before
  // use, in case an earlier call stopped on an error, and again at the end, so that it holds no
  // read open between batches.
  sql::Statement& st = *without_vector_;
  st.reset();
  if (auto b = st.bind_all(std::int64_t{limit}, after); !b) return std::unexpected(b.error());
  std::vector<ChunkToEmbed> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    out.push_back(ChunkToEmbed{st.integer(0), st.text(1), st.text(2), st.text(3)});
  }
  st.reset();
  return out;
}

// Writes the vectors of one batch and returns how many were stored. Embedding happens outside any
// transaction, so the index may have changed in the meantime: the model is checked again here, and
// a mismatch returns 0 with nothing written.
sql::Expected<std::uint32_t> IndexStore::store_vectors(
    std::string_view model, const std::vector<std::pair<std::int64_t, std::vector<float>>>& vectors) {
  auto tx = sql::Transaction::begin(db_);
  if (!tx) return std::unexpected(tx.error());
  auto current = meta("model_gen");
  if (!current) return std::unexpected(current.error());
  if (!*current || **current != model) return 0u;
  // The EXISTS test drops a vector whose chunk was deleted while it was being computed. Such a row
  // inserts nothing and adds 0 to the count.
  auto st = db_.prepare("INSERT OR REPLACE INTO chunk_vector SELECT ?1, ?2 WHERE EXISTS (SELECT 1 FROM chunks WHERE id=?1)");
  if (!st) return std::unexpected(st.error());
  std::uint32_t written = 0;
  for (const auto& [chunk, v] : vectors) {
    st->reset();
    std::string blob = store::encode_vector(v);
    if (auto b = st->bind_all(chunk, sql::Blob(blob)); !b) return std::unexpected(b.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    written += static_cast<std::uint32_t>(db_.changes());
  }
  if (written > 0)
    if (auto r = db_.execute(kUpsertMeta, "embedded_at", std::to_string(platform::unix_ms())); !r)
      return std::unexpected(r.error());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  return written;
}

// Looks at one stored vector and assumes the others have the same width, since they come from one
// model. Each number takes four bytes, so a blob of 4096 bytes means 1024 numbers. With no vectors
// there is no width.
sql::Expected<std::optional<std::uint32_t>> IndexStore::vector_width() {
  auto st = db_.prepare("SELECT length(vector) FROM chunk_vector LIMIT 1");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::uint32_t>();
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(st->integer(0) / 4));
}

// Both counts come from one statement, so they describe the same state and a batch committed in
// between cannot skew them.
sql::Expected<std::pair<std::uint32_t, std::uint32_t>> IndexStore::vector_progress() {
  auto st = db_.prepare("SELECT (SELECT count(*) FROM chunk_vector), (SELECT count(*) FROM chunks)");
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sql::misuse("no row"));
  return std::pair{static_cast<std::uint32_t>(st->integer(0)), static_cast<std::uint32_t>(st->integer(1))};
}

sql::Expected<std::optional<double>> IndexStore::embedded_at() {
  auto v = meta("embedded_at");
  if (!v) return std::unexpected(v.error());
  if (!*v) return std::optional<double>();
  return store::parse_ms(**v);
}

sql::Expected<KeptVectors> IndexStore::kept_vectors() { return kept_vectors_of("main"); }

// Copies the vectors of `schema` into a temporary table, keyed by the hash of their passage
// instead of the chunk id, because ids change when the index is rebuilt. The table belongs to this
// connection, so the result is of use only to this store. Without a recorded model the vectors
// cannot be attributed, and nothing is kept.
sql::Expected<KeptVectors> IndexStore::kept_vectors_of(std::string_view schema) {
  KeptVectors kept;
  // A schema name cannot be a bound parameter, so it is joined into the SQL text. Pass only fixed
  // names, as the callers do with "main" and "previous".
  const std::string s(schema);
  auto model = db_.prepare("SELECT value FROM " + s + ".meta WHERE key='model_gen'");
  if (!model) return std::unexpected(model.error());
  auto row = model->step();
  if (!row) return std::unexpected(row.error());
  if (!*row || model->is_null(0)) return kept;
  kept.model_gen = model->text(0);
  if (auto r = db_.exec("DROP TABLE IF EXISTS temp.kept_vectors;"
                        "CREATE TEMP TABLE kept_vectors(key BLOB PRIMARY KEY, vector BLOB NOT NULL);"
                        "INSERT OR REPLACE INTO temp.kept_vectors "
                        "SELECT passage_key(n.title, c.heading_path, f.body), v.vector "
                        "FROM " + s + ".chunk_vector v JOIN " + s + ".chunks c ON c.id = v.chunk "
                        "JOIN " + s + ".notes n ON n.id = c.note JOIN " + s + ".fts_exact f ON f.rowid = c.id;");
      !r)
    return std::unexpected(r.error());
  auto n = db_.query_integer("SELECT count(*) FROM temp.kept_vectors");
  if (!n) return std::unexpected(n.error());
  kept.count = static_cast<std::uint64_t>(*n);
  return kept;
}

// Gives kept vectors back to chunks whose passage is unchanged, so they need not be embedded
// again. Run it once the notes have been indexed, since it matches against the chunks present now.
// Chunks that already have a vector keep it, and one kept vector can serve several chunks with the
// same passage.
sql::Expected<std::uint32_t> IndexStore::restore_vectors(const KeptVectors& kept) {
  if (!kept.model_gen || kept.count == 0) return 0u;
  auto tx = sql::Transaction::begin(db_, sql::Begin::immediate);
  if (!tx) return std::unexpected(tx.error());
  auto current = meta("model_gen");
  if (!current) return std::unexpected(current.error());
  if (!*current || **current != *kept.model_gen) return 0u;
  if (auto r = db_.exec("INSERT OR REPLACE INTO chunk_vector SELECT chunks.id, k.vector FROM chunks "
                        "JOIN notes ON notes.id = chunks.note JOIN fts_exact ON fts_exact.rowid = chunks.id "
                        "JOIN temp.kept_vectors k ON k.key = passage_key(notes.title, chunks.heading_path, fts_exact.body) "
                        "WHERE NOT EXISTS (SELECT 1 FROM chunk_vector WHERE chunk_vector.chunk=chunks.id)");
      !r)
    return std::unexpected(r.error());
  auto restored = static_cast<std::uint32_t>(db_.changes());
  if (auto r = tx->commit(); !r) return std::unexpected(r.error());
  (void)db_.exec("DROP TABLE IF EXISTS temp.kept_vectors");  // the space goes back now rather than at close
  return restored;
}

namespace store {

// Builds the text a key stands for. Saving and restoring both reach it through the SQL function,
// so they agree on the key; a change to how passages are put together makes earlier kept vectors
// stop matching.
std::string chunk_passage(std::string_view title, std::string_view heading_path_json, std::string_view body) {
  return embedding::passage(title, json::string_list(heading_path_json), body);
}

PassageKey passage_key(std::string_view passage) {
  std::string hex = platform::sha256_hex(passage);
  PassageKey key;
  for (std::size_t i = 0; i < 32; ++i) {
    // Works for lowercase hex digits only, since letters are measured from 'a'. The pair "a7"
    // gives 10 * 16 + 7 = 167.
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    key[i] = static_cast<unsigned char>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  }
  return key;
}

// Stores each number as four bytes, lowest first, whatever the machine's own byte order. 1.0 has
// the bits 0x3F800000 and becomes the bytes 00 00 80 3F.
std::string encode_vector(const std::vector<float>& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

// The inverse of encode_vector. Bytes beyond the last whole group of four are ignored: a blob of
// 10 bytes gives two numbers.
std::vector<float> decode_vector(std::string_view blob) {
  std::vector<float> out(blob.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t bits = 0;
    // Without the cast to unsigned char, a byte such as 0x80 could be sign-extended to 0xFFFFFF80
    // and set the higher bits of the number.
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t(static_cast<unsigned char>(blob[i * 4 + b])) << (8 * b);
    out[i] = std::bit_cast<float>(bits);
  }
  return out;
}

// Writes the shortest digits without an exponent that read back as the same double, so
// 1700000000000.0 becomes "1700000000000". The buffer is sized for the extremes: the largest
// double has 309 digits in this form.
std::string format_ms(double ms) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, ms, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// The whole text must be a number: "12ms" and an empty string give nullopt. One leading plus sign
// is removed first because from_chars does not accept it.
std::optional<double> parse_ms(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

// Returns 0 for anything that is not a plain unsigned number, which callers treat as no
// generation. "1" and "+1" give 1, while "-1", "++1", "1a" and 4294967296, which does not fit in
// 32 bits, all give 0.
std::uint32_t parse_generation(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view t = *text;
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty() || t.front() == '-' || t.front() == '+') return 0;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return v;
}

}  // namespace store
}  // namespace knowledge_core::indexing
