// The vault handle: an opened notes folder and the per-vault state kept
// outside it. A Vault holds no file or lock between calls, and no connection
// but the index connections its searches keep for the next search; every
// other operation opens what it needs and releases it before returning.
// Copies share the two flags and the kept connections below.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <variant>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/waits.h"
#include "platform/sqlite.h"
#include "error.h"

namespace knowledge_core {

namespace fs = std::filesystem;

// Held write locks, state folder's first; dropping the list releases them.
using HeldLocks = std::vector<platform::FileLock>;

// A note is at most 10 MiB; a listed folder holds at most 10,000 entries.
inline constexpr std::size_t kNoteLimitBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kListLimit = 10'000;
namespace vault {
// An image attachment is at most 5 MiB, written or read.
inline constexpr std::size_t kImageLimitBytes = 5 * 1024 * 1024;
}

// The cheap change stamp of a note: modification time and size.
struct NoteStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  bool operator==(const NoteStamp&) const = default;
};

// A journal row that is still "pending".
struct PendingRow {
  std::string request;
  std::string path;
  std::string document_id;
  Revision revision;
  std::optional<std::string> before;
  std::optional<std::string> after;
};

// What lies at a pending row's path now.
struct Current {
  enum class Kind { bytes, missing, unreadable };
  Kind kind = Kind::missing;
  std::string bytes;  // Kind::bytes
  std::string code;   // Kind::unreadable: the error code

  // "changed", "missing" or "unreadable:<code>".
  std::string state() const;
};

struct DraftRecord;
struct SaveAttempt;
struct PendingSave;
enum class SaveResolution { keep_current, apply_requested };
struct StateHealth;
struct StateReset;
struct IndexStatus;
struct IndexOverview;
struct ReconcileReport;
struct ReconcileProgress;
struct SkippedFile;
struct Work;
struct Missing;
struct SearchRequest;
struct SearchResponse;
struct MeaningSource;
struct EmbedReport;
struct ContextRequest;
struct ContextBundle;
namespace embedding {
class Judge;
}
namespace reranking {
class ExternalCheck;
}
namespace indexing {
class IndexStore;
class StorePool;
struct Entry;
struct KeptVectors;
}
namespace retrieval {
struct ChunkMatch;
}

class Vault {
 public:
  // Opens a notes folder: checks it, computes its id, makes sure the state
  // folders exist, registers it, settles interrupted saves and prunes old
  // indexes. `state_folder` is normally platform::local_state_dir().
  [[nodiscard]] static Result<Vault> open(const fs::path& root, const fs::path& state_folder);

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

  // The notes folder itself, opened through no link; and a folder below it
  // by its on-disk relative path, opened so that no link swapped in on the
  // way after the guard's check is ever followed. Every read, listing and
  // write of notes goes through these.
  [[nodiscard]] Result<platform::Directory> root_folder() const;
  [[nodiscard]] Result<platform::Directory> open_folder(std::string_view relative) const;
  // A path under root() (as path() gives it) relative to root(), "/"-joined.
  std::string relative_of(const fs::path& full) const;

  // "<state folder>/write.lock", then "<state>/<id>/write.lock", with one
  // start instant: polled every 15 ms, "BUSY" once 600 ms have passed.
  [[nodiscard]] Result<HeldLocks> lock() const;
  [[nodiscard]] static Result<platform::FileLock> acquire_lock(const fs::path& file,
                                                               std::chrono::steady_clock::time_point start,
                                                               platform::Waits& waits = platform::system_waits());
  // The same handle waiting for its locks by `waits` (a test's clock).
  Vault with_waits(platform::Waits& waits) const;
  // The same handle reading and writing notes through `env` (a test's files).
  Vault with_env(platform::Env& env) const;
  platform::Env& env() const { return *env_; }

  // Opens "state.sqlite": integrity-checked once per handle, schema version
  // checked and created. The caller holds the write locks.
  [[nodiscard]] Result<sql::Connection> database() const;

  // What every locked operation on the state begins with: the write locks
  // (patient_lock() when `patient`), the state database opened under them,
  // and interrupted saves settled.
  struct Session {
    HeldLocks locks;
    sql::Connection db;
  };
  [[nodiscard]] Result<Session> session(bool patient = false) const;

  // ---- the folder the desktop reopens ----

  // Records this vault in "<state folder>/workspace.sqlite" as the one to
  // reopen at the next start.
  [[nodiscard]] Result<void> remember() const;
  // Reopens the recorded vault; nullopt when nothing is recorded. A recorded
  // folder that is gone is "NOT_FOUND", one reached now through a link or
  // under another path "PERMISSION_DENIED"; both name the stored path.
  [[nodiscard]] static Result<std::optional<Vault>> restore(const fs::path& state_folder);

  // ---- notes (no locks) ----

  // One folder's notes and subfolders: folders first, then by lower-cased
  // name. "" lists the root.
  [[nodiscard]] Result<std::vector<VaultEntry>> list(std::string_view folder) const;
  // A note's bytes, size- and UTF-8-checked; nullopt when no file is there.
  [[nodiscard]] Result<std::optional<std::string>> note_bytes(std::string_view path) const;
  std::optional<NoteStamp> note_stamp(std::string_view path) const;
  std::optional<double> modified_at(std::string_view path) const;

  // ---- under the write locks, on the caller's state connection ----

  // Registers the bytes' identity in `documents` and builds the snapshot.
  // `path` is already in its on-disk spelling.
  [[nodiscard]] Result<DocumentSnapshot> observe(sql::Connection& db, std::string_view path,
                                                 std::string_view bytes) const;
  // (document id, revision) for a path whose bytes hash to `hash`.
  [[nodiscard]] Result<std::pair<std::string, Revision>> observe_identity(sql::Connection& db, std::string_view path,
                                                                          std::string_view hash) const;
  // Records that the file now holds the request's state: `documents` row and
  // journal row committed together. nullopt content is a delete.
  [[nodiscard]] Result<std::optional<DocumentSnapshot>> finish(sql::Connection& db, std::string_view request,
                                                               std::string_view path, std::string_view document_id,
                                                               std::string_view revision,
                                                               std::optional<std::string_view> content) const;
  // Settles interrupted saves; "RECOVERY_REQUIRED" while one waits for review.
  [[nodiscard]] Result<void> recover(sql::Connection& db) const;
  [[nodiscard]] Result<std::vector<PendingRow>> pending_rows(sql::Connection& db) const;
  [[nodiscard]] Result<Current> current_of(std::string_view path) const;

  // ---- image attachments ----

  // The bytes of the file an image reference in the note points at
  // (percent-encoded, relative to the note's folder). No lock.
  [[nodiscard]] Result<std::string> image(std::string_view note_path, std::string_view reference) const;
  // Stores an image "assets/<name>" beside the note under the write locks;
  // the same bytes already there are success, other bytes "CONFLICT".
  [[nodiscard]] Result<void> put_asset(std::string_view note_path, std::string_view image_path,
                                       std::string_view bytes) const;

  // ---- locked note operations ----

  // Reads one note under the write locks, after interrupted saves settled.
  [[nodiscard]] Result<DocumentSnapshot> read(std::string_view path) const;
  // The only write of notes: create (content only), save (both), delete
  // (expected revision only). A request id sent again with the same content
  // replays the first result.
  [[nodiscard]] Result<std::optional<DocumentSnapshot>> mutate(std::string_view request, std::string_view path,
                                                               std::optional<std::string_view> expected_revision,
                                                               std::optional<std::string_view> content) const;

  // ---- drafts, review of interrupted saves, state health ----

  // Validates and stores one draft; a record replaces a stored one only when
  // its sequence is greater.
  [[nodiscard]] Result<void> checkpoint(const DraftRecord& record) const;
  [[nodiscard]] Result<sql::Connection> drafts_db() const;
  // The live drafts, by id (byte order); "RECOVERY_REQUIRED" when one
  // cannot be read back. No write lock.
  [[nodiscard]] Result<std::vector<DraftRecord>> drafts() const;
  // Turns the draft into a tombstone one sequence higher, so that its state
  // arriving late cannot revive it; "CONFLICT" when the draft moved on or is
  // gone.
  [[nodiscard]] Result<void> discard_draft(std::string_view id, std::uint32_t sequence) const;
  // Whether the save a draft was waiting for committed: the note as that
  // save left it (content from the attempt), nullopt when it never committed
  // or was a deletion.
  [[nodiscard]] Result<std::optional<DocumentSnapshot>> saved_attempt(std::string_view path,
                                                                      const SaveAttempt& attempt) const;

  // Interrupted saves that wait for the user's decision.
  [[nodiscard]] Result<std::vector<PendingSave>> pending_saves() const;
  // Keeps the file or applies the requested content; the losing side is kept
  // as a draft. The note as it stands afterwards, nullopt when none is there.
  [[nodiscard]] Result<std::optional<DocumentSnapshot>> resolve_pending_save(std::string_view request,
                                                                             SaveResolution resolution) const;

  [[nodiscard]] Result<StateHealth> state_health() const;
  // Moves a damaged or newer state database aside and deletes the index.
  [[nodiscard]] Result<StateReset> reset_state() const;

  // ---- the index folder and its locks ----

  // "<state folder>/indexes/<id>"; not created.
  fs::path index_dir() const;
  // One try each; nullopt when another holder has the lock.
  [[nodiscard]] Result<std::optional<platform::FileLock>> reconcile_lock() const;
  [[nodiscard]] Result<std::optional<platform::FileLock>> embed_lock() const;
  // lock() tried up to five times while it answers "BUSY".
  [[nodiscard]] Result<HeldLocks> patient_lock() const;
  // Creates the index folder and opens the index store in it.
  [[nodiscard]] Result<indexing::IndexStore> index_store() const;

  // ---- the reconcile pass ----

  // The pass; `full` empties the index first and keeps the vectors of
  // unchanged passages. Progress goes to `progress` when given.
  [[nodiscard]] Result<ReconcileReport> reconcile_reporting(
      bool full, const std::function<void(const ReconcileProgress&)>& progress) const;
  [[nodiscard]] Result<ReconcileReport> reconcile(bool full) const;
  // One pass, without the retry on a damaged index.
  [[nodiscard]] Result<ReconcileReport> reconcile_once(
      bool full, const std::function<void(const ReconcileProgress&)>& progress) const;
  // A new index file for a full pass, with the vectors `kept` carried over.
  [[nodiscard]] Result<indexing::IndexStore> fresh_index_store(indexing::KeptVectors& kept) const;
  // The incremental pass and the full one, both reporting progress.
  [[nodiscard]] Result<ReconcileReport> reconcile_with_progress(
      const std::function<void(const ReconcileProgress&)>& progress) const;
  [[nodiscard]] Result<ReconcileReport> rebuild_index(
      const std::function<void(const ReconcileProgress&)>& progress) const;
  // Empties the index of the folder just opened and of the one open before
  // (once when they are the same), under both index locks of each, taken in
  // vault-id order; "BUSY" and nothing cleared when any lock is held.
  [[nodiscard]] static Result<void> reset_folder_indexes(const Vault& opened, const Vault* previous);
  // Deletes every stored vector under the embedding lock.
  [[nodiscard]] Result<void> clear_vectors() const;
  // Every note path, sorted, and what the walk skipped.
  std::pair<std::vector<std::string>, std::vector<SkippedFile>> walk() const;
  // Reads and prepares one note; Missing when no file is there.
  [[nodiscard]] Result<std::variant<Missing, Work>> prepare(std::string_view path,
                                                            const indexing::Entry* known) const;
  // Writes each work into the index and the state database, note by note:
  // (notes written, paths that changed meanwhile and need a fresh read).
  [[nodiscard]] Result<std::pair<std::uint32_t, std::vector<std::string>>> activate(
      indexing::IndexStore& store, std::vector<Work> works) const;
  [[nodiscard]] Result<std::uint32_t> remove_missing(indexing::IndexStore& store,
                                                     const std::vector<std::string>& paths) const;
  // Indexes one note that was just written (or removes it when gone).
  [[nodiscard]] Result<bool> index_document(std::string_view path) const;

  // ---- search and the embedding pass ----

  [[nodiscard]] Result<SearchResponse> search_with(const SearchRequest& request, const MeaningSource& meaning) const;
  // The search with its ranked chunk matches per hit (for context packing).
  [[nodiscard]] Result<std::pair<SearchResponse, std::vector<std::pair<std::string, std::vector<retrieval::ChunkMatch>>>>>
  search_ranked(const SearchRequest& request, const MeaningSource& meaning, bool outlier_filter,
                bool ranked_wanted) const;
  // One try, without setting a damaged index aside and building it again.
  [[nodiscard]] Result<std::pair<SearchResponse, std::vector<std::pair<std::string, std::vector<retrieval::ChunkMatch>>>>>
  search_ranked_once(const SearchRequest& request, const MeaningSource& meaning, bool outlier_filter,
                     bool ranked_wanted) const;
  // The notes a question needs, read as they are now, judged when a judge
  // (and an external check) is given, and packed into the request's token
  // budget. Judge failures become warnings of the bundle, not errors.
  [[nodiscard]] Result<ContextBundle> context_checked(const ContextRequest& request, const MeaningSource& meaning,
                                                      embedding::Judge* judge,
                                                      reranking::ExternalCheck* external) const;
  // Vectors for every chunk without one, batch by batch.
  [[nodiscard]] Result<EmbedReport> embed_pending(
      const std::string& model,
      const std::function<Result<std::vector<std::vector<float>>>(const std::vector<std::string>&)>& embed,
      const std::function<bool(std::uint32_t, std::uint32_t)>& keep_going) const;

  // ---- index status ----

  [[nodiscard]] Result<IndexStatus> index_status() const;
  // Indexed notes plus skipped Markdown files the index holds no note for.
  [[nodiscard]] Result<IndexOverview> index_overview() const;
  // Paths the state database still marks as needing indexing.
  [[nodiscard]] Result<std::vector<std::string>> pending(sql::Connection& db) const;

  // Drops the index connections kept for searches; whoever sets the index
  // file aside, replaces or removes it calls this. (A kept connection is
  // never used on a file other than the one now at the index's path anyway.)
  void forget_index_connections() const;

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
  std::shared_ptr<indexing::StorePool> index_reads_;
  platform::Waits* waits_ = &platform::system_waits();
  platform::Env* env_ = &platform::posix_env();
};

namespace vault {

// The on-disk name that `name` stands for in the folder of `path`, when the
// two differ only in Unicode normalisation and exactly one entry matches.
std::optional<std::string> respelled(const fs::path& path, std::string_view name);

// The relative-folder rule, a textual check made before the path guard: no
// empty, "." or ".." piece between "/", no ":", "\" or control character.
[[nodiscard]] Result<void> validate_relative(std::string_view path, bool empty_allowed);

// The note-name rule: extension "md" or "markdown", ASCII case-insensitive.
bool markdown(std::string_view path);

// Whether a component of the path begins with "." (a hidden file or folder,
// which the index never holds).
bool hidden(std::string_view path);

// A new random UUID version 4, 36 lowercase characters.
std::string uid();

// SHA-256 of the bytes, 64 lowercase hex characters.
std::string digest(std::string_view bytes);

// Runs after the new content is durable in the temporary file and just before
// the note is replaced or removed.
using SwapCheck = std::function<Result<void>()>;

// Whether a name is one swap_note gives its temporary files: ".tmp" and six
// ASCII letters or digits.
bool temp_file_name(std::string_view name);

// The atomic file step of a save: content to a synced temporary file in the
// note's folder, then the check, then a rename (never replacing for a create)
// or, with no content, an unlink. The caller holds the write locks; temporary
// files a killed save left in the folder are removed first.
[[nodiscard]] Result<void> swap_note(const fs::path& target, std::optional<std::string_view> content, bool create,
                                     const SwapCheck& check, platform::Env& env = platform::posix_env());
// The same inside a folder already opened (Vault::open_folder), by name.
[[nodiscard]] Result<void> swap_note(const platform::Directory& folder, const std::string& name,
                                     std::optional<std::string_view> content, bool create, const SwapCheck& check,
                                     platform::Env& env = platform::posix_env());

// "null" for no note, else the snapshot's JSON with an empty "content".
std::string stored_result(const std::optional<DocumentSnapshot>& outcome);
// A stored result read back, the request's content put back in.
[[nodiscard]] Result<std::optional<DocumentSnapshot>> replayed_result(const std::optional<std::string>& stored,
                                                                      std::optional<std::string_view> content);
[[nodiscard]] Result<void> abort_request(sql::Connection& db, std::string_view request);

// SHA-256 of the JSON array [path, expected revision or null, content or null].
std::string request_digest(std::string_view path, std::optional<std::string_view> expected_revision,
                           std::optional<std::string_view> content);

}  // namespace vault
}  // namespace knowledge_core
