// The reconcile pass. Notes are written in groups (see Activation for the
// order of commits that lets a crash at any step heal on the next pass).
#include "vault/maintenance/reconcile.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/fs.h"
#include "vault/store/registry.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

using Clock = std::chrono::steady_clock;
using indexing::Entry;
using indexing::index_error;
using indexing::IndexStore;
using indexing::Stamp;

constexpr std::size_t kProgressEvery = 16;
using reconcile::kGroupBytes;
using reconcile::kGroupFiles;
// Analysis runs up to two groups ahead of the writer, so the next group is
// ready when a group's commit ends.
constexpr std::size_t kPrepareAheadFiles = 2 * kGroupFiles;
constexpr std::uint64_t kPrepareAheadBytes = 2 * kGroupBytes;
// At least this long between two holds of the write locks.
constexpr auto kLockGap = std::chrono::milliseconds(20);

std::optional<Stamp> to_stamp(const std::optional<NoteStamp>& s) {
  if (!s) return std::nullopt;
  return Stamp{s->mtime_ns, s->size};
}

// Computes fn(0), fn(1), ... on worker threads, at most `window` items and
// about `budget` bytes (as `weight` counts them) ahead of the consumer, and
// hands them out strictly in order. Analysis is the bulk of a pass; this
// keeps it on several cores while one writer commits notes in the order a
// serial pass would.
//
// Waking a thread costs far more than handing over an item, so idle workers
// are woken once `kBatch` items of room have opened rather than on every
// take, and a worker wakes the consumer only when it is waiting.
template <class T>
class OrderedPrefetch {
 public:
  struct Ahead {
    std::size_t window;
    std::uint64_t budget;
    std::function<std::uint64_t(const T&)> weight;
  };

  OrderedPrefetch(std::size_t count, Ahead ahead, unsigned threads, std::function<T(std::size_t)> fn)
      : count_(count),
        window_(std::max(ahead.window, kBatch)),
        budget_(ahead.budget),
        weight_(std::move(ahead.weight)),
        fn_(std::move(fn)),
        slots_(count),
        weights_(count) {
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, count));
    for (unsigned t = 0; t < threads; ++t) workers_.emplace_back([this] { work(); });
  }
  ~OrderedPrefetch() {
    {
      std::lock_guard g(mu_);
      stop_ = true;
    }
    room_cv_.notify_all();
    for (auto& w : workers_) w.join();
  }

  // Blocks until item i is ready; each index is taken once, in order.
  T take(std::size_t i) {
    std::unique_lock g(mu_);
    if (!slots_[i].has_value()) {
      consumer_waiting_ = true;
      ready_cv_.wait(g, [&] { return slots_[i].has_value(); });
      consumer_waiting_ = false;
    }
    T out = std::move(*slots_[i]);
    slots_[i].reset();
    waiting_bytes_ -= weights_[i];
    consumed_ = i + 1;
    // While the consumer waits for an item nobody has claimed, no item is
    // waiting to be taken and the room is the whole window, so the take
    // before that wait has woken the workers.
    bool wake = idle_ > 0 && next_ < count_ && consumed_ + window_ - next_ >= kBatch && waiting_bytes_ < budget_;
    g.unlock();
    if (wake) room_cv_.notify_all();
    return out;
  }

 private:
  static constexpr std::size_t kBatch = 16;

  bool room() const { return next_ < consumed_ + window_ && waiting_bytes_ < budget_; }

  void work() {
    for (;;) {
      std::size_t i;
      {
        std::unique_lock g(mu_);
        if (!stop_ && next_ < count_ && !room()) {
          ++idle_;
          room_cv_.wait(g, [&] { return stop_ || next_ >= count_ || room(); });
          --idle_;
        }
        if (stop_ || next_ >= count_) return;
        i = next_++;
      }
      T value = fn_(i);
      std::uint64_t weight = weight_(value);
      bool wake;
      {
        std::lock_guard g(mu_);
        slots_[i].emplace(std::move(value));
        weights_[i] = weight;
        waiting_bytes_ += weight;
        wake = consumer_waiting_;
      }
      if (wake) ready_cv_.notify_one();
    }
  }

  const std::size_t count_, window_;
  const std::uint64_t budget_;
  const std::function<std::uint64_t(const T&)> weight_;
  const std::function<T(std::size_t)> fn_;
  std::vector<std::optional<T>> slots_;
  std::vector<std::uint64_t> weights_;
  std::mutex mu_;
  std::condition_variable room_cv_, ready_cv_;
  std::size_t next_ = 0, consumed_ = 0, idle_ = 0;
  std::uint64_t waiting_bytes_ = 0;  // of the items computed and not yet taken
  bool consumer_waiting_ = false, stop_ = false;
  std::vector<std::thread> workers_;
};

// Stamps of many notes: the guard runs once per folder rather than once per
// file, and each file costs one lstat. What this vouches for is only that a
// file looks unchanged; every file that is then read goes through the full
// guard again.
std::vector<std::optional<Stamp>> stamps_of(const Vault& v, const std::vector<std::string>& paths,
                                            const std::vector<std::size_t>& which) {
  std::vector<std::optional<Stamp>> out(which.size());
  std::map<std::string, std::optional<fs::path>, std::less<>> folders;
  for (std::size_t k = 0; k < which.size(); ++k) {
    const std::string& path = paths[which[k]];
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    auto it = folders.find(folder);
    if (it == folders.end()) {
      auto resolved = v.path(folder, false);
      std::optional<fs::path> dir;
      if (resolved) {
        auto m = platform::metadata(*resolved, false);
        if (m && m->is_directory()) dir = *resolved;
      }
      it = folders.emplace(folder, std::move(dir)).first;
    }
    if (!it->second || !vault::markdown(path)) continue;
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    auto meta = platform::metadata(*it->second / name, /*follow_links=*/false);
    if (!meta || !meta->is_file()) continue;
    std::int64_t ns;
    if (__builtin_mul_overflow(meta->mtime_sec, std::int64_t{1'000'000'000}, &ns) ||
        __builtin_add_overflow(ns, meta->mtime_nsec, &ns) || meta->size > static_cast<std::uint64_t>(INT64_MAX))
      continue;
    out[k] = Stamp{ns, static_cast<std::int64_t>(meta->size)};
  }
  return out;
}

unsigned prepare_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n == 0 ? 1u : n - 1, 1u, 8u);
}

struct Documents {
  std::map<std::string, Entry> entries;
  // Rows still flagged for indexing; see the end of the pass.
  std::set<std::string> flagged;
};

Result<Documents> read_documents(const Vault& v) {
  auto [locks, db] = KC_TRY(v.session(/*patient=*/true));
  auto st = KC_TRY_MAP(db.prepare("SELECT path,id,revision,hash,needs_index FROM documents WHERE deleted=0"),
                       vault::db_error);
  Documents out;
  while (KC_TRY_MAP(st.step(), vault::db_error)) {
    out.entries.emplace(st.text(0), Entry{st.text(1), st.text(2), st.text(3)});
    if (st.integer(4) != 0) out.flagged.insert(st.text(0));
  }
  return out;
}

// Writes groups of prepared notes into the index and the state database.
// Per group:
//   1. without the write locks: one index write transaction (BEGIN
//      IMMEDIATE) with every note of the group staged and settled, so an
//      index write transaction is never started while this process holds the
//      vault's write locks, and the locks are held only for the short part;
//   2. under the write locks: each file read again and compared with the
//      staged hash; a file that changed goes to the retry list and the rest
//      of the group is staged again from step 1;
//   3. one state transaction (the previous group's `needs_index` flags
//      cleared, then identity per note) committed first, then the index
//      transaction; the locks go.
// A crash after 3's first commit leaves the index without the group and the
// documents rows still needing indexing: the next pass indexes them again.
// A crash after the index commit leaves flags set on notes the index holds
// as described, which the pass settles; the last group's flags are cleared
// by finish().
class Activation {
 public:
  Activation(const Vault& vault, IndexStore& store) : vault_(vault), store_(store) {}

  // (notes written, paths that changed meanwhile and need a fresh read).
  Result<std::pair<std::uint32_t, std::vector<std::string>>> write(std::vector<Work> group) {
    std::vector<std::string> retry;
    while (!group.empty()) {
      auto tx = KC_TRY_MAP(stage(group), index_error);
      wait_for_turn();
      auto locks = KC_TRY(vault_.patient_lock());
      auto held = KC_TRY(still_as_staged(group));
      if (!held.changed.empty()) {
        locks.clear();  // the locks go, then the staged rows roll back
        released_ = Clock::now();
        tx.rollback();
        for (auto i = held.changed.rbegin(); i != held.changed.rend(); ++i) {
          retry.push_back(std::move(group[*i].path));
          group.erase(group.begin() + static_cast<std::ptrdiff_t>(*i));
        }
        std::reverse(retry.end() - static_cast<std::ptrdiff_t>(held.changed.size()), retry.end());
        continue;
      }
      KC_TRY(commit(group, held.kept, tx));
      locks.clear();
      released_ = Clock::now();
      return std::pair{static_cast<std::uint32_t>(group.size()), std::move(retry)};
    }
    return std::pair{0u, std::move(retry)};
  }

  // Clears the flags of the last group written.
  Result<void> finish() {
    if (flagged_.empty()) return {};
    auto locks = KC_TRY(vault_.patient_lock());
    KC_TRY(open_state());
    auto tx = KC_TRY_MAP(sql::Transaction::begin(*db_), vault::db_error);
    KC_TRY(clear_flags());
    KC_TRY_MAP(tx.commit(), vault::db_error);
    flagged_.clear();
    platform::fault::point("activate:flags-cleared");
    return {};
  }

 private:
  struct Reread {
    std::vector<std::size_t> changed;           // indexes into the group, ascending
    std::vector<std::optional<Stamp>> kept;     // the stamp to record, per note
  };

  sql::Expected<sql::Transaction> stage(const std::vector<Work>& group) {
    auto tx = store_.begin_staging();
    if (!tx) return tx;
    for (const auto& w : group)
      if (w.note)
        if (auto r = store_.write_note(w.path, *w.note); !r) return std::unexpected(r.error());
    if (auto r = store_.settle_staged(); !r) return std::unexpected(r.error());
    platform::fault::point("activate:staged");
    return tx;
  }

  // Other writers of the vault get the locks between two holds.
  void wait_for_turn() const {
    if (!released_) return;
    auto since = Clock::now() - *released_;
    if (since < kLockGap) std::this_thread::sleep_for(kLockGap - since);
  }

  Result<void> open_state() {
    if (!db_) db_ = KC_TRY(vault_.database());
    return {};
  }

  // Under the locks: every file of the group read again.
  Result<Reread> still_as_staged(const std::vector<Work>& group) {
    KC_TRY(open_state());
    KC_TRY(vault_.recover(*db_));
    Reread out;
    for (std::size_t i = 0; i < group.size(); ++i) {
      const Work& w = group[i];
      auto stamp = to_stamp(vault_.note_stamp(w.path));
      auto bytes = vault_.note_bytes(w.path);
      if (!bytes || !*bytes || vault::digest(**bytes) != w.hash) {
        out.changed.push_back(i);
        out.kept.emplace_back();
        continue;
      }
      out.kept.push_back(reconcile::settled(stamp, (*bytes)->size()));
    }
    return out;
  }

  Result<void> clear_flags() {
    if (flagged_.empty()) return {};
    auto* clear = KC_TRY_MAP(db_->cached("UPDATE documents SET needs_index=0 WHERE path=?1 AND revision=?2"),
                             vault::db_error);
    for (const auto& [path, revision] : flagged_) {
      clear->reset();
      KC_TRY_MAP(clear->bind_all(path, revision), vault::db_error);
      KC_TRY_MAP(clear->run(), vault::db_error);
    }
    return {};
  }

  Result<void> commit(const std::vector<Work>& group, const std::vector<std::optional<Stamp>>& kept,
                      sql::Transaction& index_tx) {
    std::vector<std::pair<std::string, std::string>> labelled;
    {
      auto state_tx = KC_TRY_MAP(sql::Transaction::begin(*db_), vault::db_error);
      KC_TRY(clear_flags());
      for (std::size_t i = 0; i < group.size(); ++i) {
        const Work& w = group[i];
        auto [id, revision] = KC_TRY(vault_.observe_identity(*db_, w.path, w.hash));
        KC_TRY_MAP(store_.relabel(w.path, Entry{id, revision, w.hash}, kept[i]), index_error);
        labelled.emplace_back(w.path, std::move(revision));
        if (i == 0) platform::fault::point("activate:first-labelled");
      }
      KC_TRY_MAP(state_tx.commit(), vault::db_error);
    }
    flagged_.clear();
    platform::fault::point("activate:state-committed");
    KC_TRY_MAP(index_tx.commit(), index_error);
    platform::fault::point("activate:index-committed");
    flagged_ = std::move(labelled);
    return {};
  }

  const Vault& vault_;
  IndexStore& store_;
  std::optional<sql::Connection> db_;
  // Notes whose index rows are committed but whose `needs_index` flag is
  // still set. They are cleared inside the next group's state transaction
  // (which commits after this group's index commit, as the order requires),
  // so each group costs one synced state commit instead of two.
  std::vector<std::pair<std::string, std::string>> flagged_;
  std::optional<Clock::time_point> released_;
};


template <class Map>
const typename Map::mapped_type* lookup(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// One reconcile pass, in the order its steps run; each step reads what the
// earlier ones left in the members. The caller holds the pass's locks.
class ReconcilePass {
 public:
  ReconcilePass(const Vault& vault, IndexStore& store, bool full, const ProgressFn& progress)
      : vault_(vault), store_(store), full_(full), progress_fn_(progress), activation_(vault, store) {}

  Result<ReconcileReport> run() {
    progress("scanning", 0, 0);
    KC_TRY(read_what_is_known());
    walk_the_folder();
    KC_TRY(index_changed_files());
    KC_TRY(retry_files_changed_while_written());
    KC_TRY(settle_last_group());
    KC_TRY(forget_missing_notes());
    KC_TRY(record_the_pass());
    return std::move(report_);
  }

 private:
  void progress(std::string phase, std::uint32_t checked, std::uint32_t total) const {
    if (progress_fn_) progress_fn_(ReconcileProgress{std::move(phase), checked, total});
  }

  // The index's notes and stamps, and the state database's rows. A full
  // pass, or the first of a handle, trusts no stamp.
  Result<void> read_what_is_known() {
    entries_ = KC_TRY_MAP(store_.entries(), index_error);
    deep_ = full_ || !vault_.stamps_verified();
    stamps_ = KC_TRY_MAP(store_.stamps(), index_error);
    documents_ = KC_TRY(read_documents(vault_));
    return {};
  }

  void walk_the_folder() {
    auto [files, walk_skipped] = vault_.walk();
    files_ = std::move(files);
    skipped_ = std::move(walk_skipped);
    total_ = static_cast<std::uint32_t>(files_.size());
    progress("indexing", 0, total_);
    report_.scanned = total_;
    report_.full = deep_;
  }

  // Stamps first, on this thread: a stat each. Only the files they cannot
  // vouch for are read and analysed, on worker threads, ahead of the writer,
  // which writes them in groups in file order.
  Result<void> index_changed_files() {
    std::vector<char> unchanged = vouched_by_stamps();
    std::vector<std::size_t> to_read;
    for (std::size_t i = 0; i < files_.size(); ++i)
      if (!unchanged[i]) to_read.push_back(i);
    auto bytes_of = [](const Result<Prepared>& r) -> std::uint64_t {
      const Work* w = r ? std::get_if<Work>(&*r) : nullptr;
      return w ? w->bytes : 0;
    };
    OrderedPrefetch<Result<Prepared>>::Ahead limits{kPrepareAheadFiles, kPrepareAheadBytes, bytes_of};
    OrderedPrefetch<Result<Prepared>> ahead(to_read.size(), limits, prepare_threads(), [&](std::size_t k) {
      const std::string& path = files_[to_read[k]];
      return vault_.prepare(path, lookup(entries_, path));
    });
    std::size_t next_read = 0;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::string& path = files_[i];
      seen_.insert(path);
      if (unchanged[i]) {
        unchanged_note(path, *lookup(documents_.entries, path));
        ++report_.unchanged;
      } else if (auto work = work_of(path, ahead.take(next_read++))) {
        KC_TRY(take(std::move(*work)));
      }
      if ((i + 1) % kProgressEvery == 0 || i + 1 == files_.size()) {
        if (i + 1 == files_.size()) KC_TRY(write_pending());
        KC_TRY_MAP(store_.record_stamps(stamp_queue_), index_error);
        stamp_queue_.clear();
        progress("indexing", static_cast<std::uint32_t>(i + 1), total_);
      }
    }
    return {};
  }

  // Per file, whether its stamp matches the one recorded when it was
  // indexed as the state database still describes it.
  std::vector<char> vouched_by_stamps() const {
    std::vector<char> unchanged(files_.size(), 0);
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < files_.size(); ++i) {
      const std::string& path = files_[i];
      const Stamp* stored = lookup(stamps_, path);
      const Entry* indexed = lookup(entries_, path);
      const Entry* recorded = lookup(documents_.entries, path);
      if (!deep_ && stored && indexed && recorded && *recorded == *indexed) candidates.push_back(i);
    }
    auto now = stamps_of(vault_, files_, candidates);
    for (std::size_t k = 0; k < candidates.size(); ++k)
      if (now[k] && *now[k] == *lookup(stamps_, files_[candidates[k]])) unchanged[candidates[k]] = 1;
    return unchanged;
  }

  // A file read: unchanged when its bytes hash as indexed (its stamp is
  // recorded once it has settled), else queued for the next group.
  Result<void> take(Work w) {
    const Entry* indexed = lookup(entries_, w.path);
    const Entry* recorded = lookup(documents_.entries, w.path);
    if (!w.note && indexed && recorded && *recorded == *indexed) {
      auto keep = reconcile::settled(w.stamp, w.bytes);
      const Stamp* stored = lookup(stamps_, w.path);
      if (keep && (!stored || *stored != *keep)) stamp_queue_.push_back({w.path, w.hash, *keep});
      unchanged_note(w.path, *recorded);
      ++report_.unchanged;
      ++report_.verified;
      return {};
    }
    pending_bytes_ += w.bytes;
    pending_.push_back(std::move(w));
    ++report_.verified;
    if (pending_.size() >= kGroupFiles || pending_bytes_ >= kGroupBytes) KC_TRY(write_pending());
    return {};
  }

  Result<void> write_pending() {
    auto again = KC_TRY(flush(pending_));
    retry_.insert(retry_.end(), again.begin(), again.end());
    pending_bytes_ = 0;
    return {};
  }

  // Writes a group: the paths that changed meanwhile. A group the write
  // locks kept out is skipped as "BUSY".
  Result<std::vector<std::string>> flush(std::vector<Work>& works) {
    if (works.empty()) return std::vector<std::string>{};
    std::vector<std::string> paths;
    for (const auto& w : works) paths.push_back(w.path);
    auto done = activation_.write(std::move(works));
    works.clear();
    if (!done) {
      if (done.error().code != code::busy) return std::unexpected(done.error());
      for (auto& p : paths) skipped_.push_back(SkippedFile{std::move(p), "BUSY"});
      return std::vector<std::string>{};
    }
    report_.indexed += done->first;
    return std::move(done->second);
  }

  // The work of a read, or nothing when the file is gone or unreadable (an
  // unsupported file counts as gone and loses its entry).
  std::optional<Work> work_of(const std::string& path, Result<Prepared>&& result) {
    if (!result) {
      if (reconcile::unsupported(result.error().code)) seen_.erase(path);
      skipped_.push_back(SkippedFile{path, result.error().code});
      return std::nullopt;
    }
    if (std::holds_alternative<Missing>(*result)) {
      seen_.erase(path);
      return std::nullopt;
    }
    return std::move(std::get<Work>(*result));
  }

  // Notes the index already holds exactly as the state database describes
  // them, but whose row still says "needs indexing": a pass stopped between
  // the index commit and clearing the flag. Without this the flag would stay
  // set for ever, since such a note is never written again.
  void unchanged_note(const std::string& path, const Entry& e) {
    if (documents_.flagged.contains(path)) {
      settle_paths_.push_back(path);
      settle_flags_.push_back(e);
    }
  }

  // Second chance for files that changed while they were written.
  Result<void> retry_files_changed_while_written() {
    for (const auto& path : retry_) {
      auto work = work_of(path, vault_.prepare(path, nullptr));
      if (!work) continue;
      std::vector<Work> one;
      one.push_back(std::move(*work));
      for (auto& p : KC_TRY(flush(one))) skipped_.push_back(SkippedFile{std::move(p), "CHANGED"});
    }
    return {};
  }

  Result<void> settle_last_group() {
    if (auto cleared = activation_.finish(); !cleared) {
      if (cleared.error().code != code::busy) return std::unexpected(cleared.error());
      skipped_.push_back(SkippedFile{"", "BUSY"});
    }
    return {};
  }

  // Index entries the walk did not meet go, then the flags of deleted rows
  // and of the unchanged notes noted above are settled.
  Result<void> forget_missing_notes() {
    std::vector<std::string> missing;
    for (const auto& [path, _] : entries_)
      if (!seen_.contains(path)) missing.push_back(path);
    auto removed = vault_.remove_missing(store_, missing);
    if (!removed) {
      if (removed.error().code != code::busy) return std::unexpected(removed.error());
      skipped_.push_back(SkippedFile{"", "BUSY"});
      return {};
    }
    report_.removed = *removed;
    auto locks = KC_TRY(vault_.lock());
    auto db = KC_TRY(vault_.database());
    KC_TRY_MAP(db.exec("UPDATE documents SET needs_index=0 WHERE deleted=1 AND needs_index=1"), vault::db_error);
    for (std::size_t i = 0; i < settle_paths_.size(); ++i)
      KC_TRY_MAP(db.execute("UPDATE documents SET needs_index=0 WHERE path=?1 AND id=?2 AND revision=?3 AND hash=?4 "
                            "AND deleted=0",
                            settle_paths_[i], settle_flags_[i].document_id, settle_flags_[i].revision,
                            settle_flags_[i].hash),
                 vault::db_error);
    return {};
  }

  // Complete unless a file was skipped for a reason other than being
  // unsupported; the index keeps the time and what was skipped.
  Result<void> record_the_pass() {
    report_.complete = std::all_of(skipped_.begin(), skipped_.end(),
                                   [](const SkippedFile& s) { return reconcile::unsupported(s.reason); });
    indexing::Reconciled record;
    record.at = static_cast<double>(std::max<std::int64_t>(0, vault::registry::now_ms()));
    record.complete = report_.complete;
    for (const auto& s : skipped_) record.skipped.push_back(indexing::SkippedEntry{s.path, s.reason});
    KC_TRY_MAP(store_.set_reconciled(record), index_error);
    return {};
  }

  const Vault& vault_;
  IndexStore& store_;
  const bool full_;
  const ProgressFn& progress_fn_;
  Activation activation_;

  std::map<std::string, Entry> entries_;
  std::map<std::string, Stamp> stamps_;
  Documents documents_;
  bool deep_ = false;

  std::vector<std::string> files_;
  std::uint32_t total_ = 0;
  std::vector<SkippedFile> skipped_;
  std::set<std::string> seen_;
  ReconcileReport report_;

  std::vector<Work> pending_;
  std::uint64_t pending_bytes_ = 0;
  std::vector<indexing::StampRecord> stamp_queue_;
  std::vector<std::string> retry_;
  std::vector<std::string> settle_paths_;
  std::vector<Entry> settle_flags_;
};

}  // namespace

namespace reconcile {

bool unsupported(std::string_view code) { return code == code::too_large || code == code::invalid_encoding; }

std::optional<Stamp> settled(const std::optional<Stamp>& stamp, std::uint64_t bytes_read) {
  if (!stamp || stamp->size < 0 || static_cast<std::uint64_t>(stamp->size) != bytes_read) return std::nullopt;
  std::int64_t age;
  if (__builtin_sub_overflow(platform::unix_ns(), stamp->mtime, &age)) age = stamp->mtime < 0 ? INT64_MAX : INT64_MIN;
  if (age > 1'999'999'999) return stamp;
  return std::nullopt;
}

}  // namespace reconcile

std::pair<std::vector<std::string>, std::vector<SkippedFile>> Vault::walk() const {
  std::vector<std::string> files;
  std::vector<SkippedFile> skipped;
  std::vector<std::pair<std::string, int>> stack{{"", 0}};
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    auto entries = list(folder);
    if (!entries) {
      std::string reason = entries.error().code == code::too_large ? "TOO_MANY_ENTRIES" : entries.error().code;
      skipped.push_back(SkippedFile{folder, reason});
      continue;
    }
    for (auto& e : *entries) {
      if (!e.directory) {
        files.push_back(std::move(e.path));
      } else if (depth >= reconcile::kMaxDepth) {
        skipped.push_back(SkippedFile{std::move(e.path), "TOO_DEEP"});
      } else {
        stack.emplace_back(std::move(e.path), depth + 1);
      }
    }
    if (files.size() > reconcile::kMaxFiles) {
      files.resize(reconcile::kMaxFiles);
      skipped.push_back(SkippedFile{"", "TOO_MANY_FILES"});
      break;
    }
  }
  std::sort(files.begin(), files.end());
  return {std::move(files), std::move(skipped)};
}

Result<Prepared> Vault::prepare(std::string_view path, const Entry* known) const {
  auto stamp = to_stamp(note_stamp(path));
  auto bytes = KC_TRY(note_bytes(path));
  if (!bytes) return Prepared(Missing{});
  Work w;
  w.stamp = stamp;
  w.path = std::string(path);
  w.hash = vault::digest(*bytes);
  w.bytes = bytes->size();
  if (!known || known->hash != w.hash) w.note = indexing::prepare(path, *bytes, w.hash);
  return Prepared(std::move(w));
}

Result<std::pair<std::uint32_t, std::vector<std::string>>> Vault::activate(IndexStore& store,
                                                                          std::vector<Work> works) const {
  auto deferred = KC_TRY_MAP(store.defer_checkpoint(), index_error);
  Activation activation(*this, store);
  auto written = KC_TRY(activation.write(std::move(works)));
  KC_TRY(activation.finish());
  return written;
}

Result<std::uint32_t> Vault::remove_missing(IndexStore& store, const std::vector<std::string>& paths) const {
  std::uint32_t removed = 0;
  for (const auto& path : paths) {
    auto deferred = KC_TRY_MAP(store.defer_checkpoint(), index_error);
    auto [tx, existed] = KC_TRY_MAP(store.stage_removal(path), index_error);
    auto [locks, db] = KC_TRY(session());

    bool gone = false;
    if (vault::hidden(path)) {
      gone = true;  // kept by an index made before hidden notes were left out
    } else if (auto spelling = spelled(path, true); spelling && *spelling != path) {
      gone = true;  // renamed in case or normalisation: the old spelling goes
    } else {
      auto bytes = note_bytes(path);
      if (bytes) {
        gone = !*bytes;
      } else {
        const std::string& c = bytes.error().code;
        gone = code::note_gone(c);
      }
    }
    if (gone) {
      KC_TRY_MAP(tx.commit(), index_error);
      if (existed) ++removed;
    } else {
      tx.rollback();
    }
  }
  return removed;
}

Result<bool> Vault::index_document(std::string_view relative) const {
  std::string path = KC_TRY(spelled(relative, true));
  auto store = KC_TRY(index_store());
  if (vault::hidden(path)) {
    // The walk never enters hidden names, so a note written there is left
    // out here too, and its flag is settled so it never counts as pending.
    KC_TRY(remove_missing(store, {path}));
    auto locks = KC_TRY(patient_lock());
    auto db = KC_TRY(database());
    KC_TRY_MAP(db.execute("UPDATE documents SET needs_index=0 WHERE path=?1", path), vault::db_error);
    return false;
  }
  auto entries = KC_TRY_MAP(store.entries(), index_error);
  auto it = entries.find(path);
  auto prepared = KC_TRY(prepare(path, it == entries.end() ? nullptr : &it->second));
  if (auto* w = std::get_if<Work>(&prepared)) {
    std::vector<Work> one;
    one.push_back(std::move(*w));
    auto [count, retry] = KC_TRY(activate(store, std::move(one)));
    return count == 1;
  }
  KC_TRY(remove_missing(store, {path}));
  auto locks = KC_TRY(patient_lock());
  auto db = KC_TRY(database());
  KC_TRY_MAP(db.execute("UPDATE documents SET needs_index=0 WHERE path=?1 AND deleted=1", path), vault::db_error);
  return true;
}

Result<ReconcileReport> Vault::reconcile(bool full) const { return reconcile_reporting(full, nullptr); }

Result<ReconcileReport> Vault::reconcile_reporting(bool full, const ProgressFn& progress_fn) const {
  auto report = reconcile_once(full, progress_fn);
  if (report || report.error() != indexing::index_damaged()) return report;
  // A damaged page met on the way: the file goes aside and the pass runs
  // again as a rebuild, on a new file.
  {
    auto held = KC_TRY(reconcile_lock());
    if (!held) return report;
    forget_index_connections();
    KC_TRY(indexing::IndexStore::set_aside(index_dir()));
  }
  return reconcile_once(true, progress_fn);
}

Result<indexing::IndexStore> Vault::fresh_index_store(indexing::KeptVectors& kept) const {
  auto [store, carried] = KC_TRY(indexing::IndexStore::open_fresh(index_dir()));
  forget_index_connections();
  kept = std::move(carried);
  return std::move(store);
}

Result<ReconcileReport> Vault::reconcile_once(bool full, const ProgressFn& progress_fn) const {
  auto reconcile_held = KC_TRY(reconcile_lock());
  if (!reconcile_held)
    return std::unexpected(
        vault::error(code::busy, "다른 프로세스가 이 보관함을 색인하고 있습니다. 잠시 후 다시 시도하세요."));
  std::optional<platform::FileLock> embed_held;
  if (full) {
    embed_held = KC_TRY(embed_lock());
    if (!embed_held) return std::unexpected(vault::error(code::busy, "임베딩 작업이 끝난 뒤 다시 색인하세요."));
  }
  KC_TRY(platform::create_directories(index_dir(), 0700));
  indexing::KeptVectors kept;
  auto store = full ? KC_TRY(fresh_index_store(kept)) : KC_TRY(index_store());
  // The WAL is folded back once, at the end of the pass.
  auto deferred = KC_TRY_MAP(store.defer_checkpoint(), index_error);

  ReconcilePass pass(*this, store, full, progress_fn);
  ReconcileReport report = KC_TRY(pass.run());
  if (full) KC_TRY_MAP(store.restore_vectors(kept), index_error);
  if (report.complete && report.full) mark_stamps_verified();

  reconcile_held.reset();
  report.status = KC_TRY(index_status());
  return report;
}

}  // namespace knowledge_core
