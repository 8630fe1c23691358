// The reconcile pass over real folders.
#include "vault/maintenance/reconcile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "indexing/index_store.h"
#include "platform/fault.h"
#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

namespace sfs = std::filesystem;
using std::nullopt;

// Moves a file's modification time well into the past, so its stamp counts as settled.
void age(const sfs::path& p, int seconds = 60) {
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  // Both times start from the file's own modification time, not from the clock, so ageing a file
  // twice by 60 s moves it back 120 s in all. The nanosecond part is kept.
  timespec t[2] = {st.st_mtim, st.st_mtim};
  t[0].tv_sec -= seconds;
  t[1].tv_sec -= seconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
}

// Call this after the last write to the files, since writing to a note renews its modification
// time and makes it young again. Folders keep their times.
void age_all(const testing::TempVault& tv) {
  for (auto& e : sfs::recursive_directory_iterator(tv.root()))
    if (e.is_regular_file()) age(e.path());
}

// The map is a copy taken through a store opened for this call, so it shows the index at that
// moment and a later pass needs a new call.
std::map<std::string, std::string> indexed_hashes(const Vault& v) {
  auto store = v.index_store();
  std::map<std::string, std::string> out;
  auto entries = store->entries();
  for (auto& [path, entry] : entries.value()) out[path] = entry.hash;
  return out;
}

TEST(Reconcile, EmptyVault) {
  testing::TempVault tv;
  std::vector<ReconcileProgress> seen;
  auto r = tv.vault().reconcile_reporting(false, [&](const ReconcileProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->scanned, 0u);
  EXPECT_TRUE(r->complete);
  // Both phases report even when there is nothing to do. With no notes there is no batch, so the
  // zero report that opens indexing is also the last.
  EXPECT_EQ(seen, (std::vector<ReconcileProgress>{{"scanning", 0, 0}, {"indexing", 0, 0}}));
  EXPECT_EQ(r->status.keyword_state, "ready");
}

TEST(Reconcile, IndexesThenTrustsStamps) {
  testing::TempVault tv;
  for (int i = 0; i < 40; ++i)
    tv.write("dir" + std::to_string(i % 3) + "/note" + std::to_string(i) + ".md",
             "# 노트 " + std::to_string(i) + "\n\n검색 색인 본문 " + std::to_string(i) + "\n");
  // Without this the notes would be too young for their stamps to be kept, and the second pass
  // would have to read all 40 again.
  age_all(tv);
  std::vector<ReconcileProgress> seen;
  auto first = tv.vault().reconcile_reporting(false, [&](const ReconcileProgress& p) { seen.push_back(p); });
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->scanned, 40u);
  EXPECT_EQ(first->indexed, 40u);
  EXPECT_EQ(first->verified, 40u);
  EXPECT_TRUE(first->full) << "first pass of this handle compares contents";
  EXPECT_TRUE(first->complete);
  EXPECT_EQ(first->status.indexed_documents, 40u);
  EXPECT_EQ(first->status.pending_documents, 0u);
  EXPECT_EQ(first->status.keyword_state, "ready");
  ASSERT_EQ(seen.size(), 2u + 3u);  // scanning, indexing 0, then one per batch of 16
  // The batches hold 16, 16 and 8 notes, so the short last batch must still bring the count up to
  // the total.
  EXPECT_EQ(seen.back(), (ReconcileProgress{"indexing", 40, 40}));

  // The same handle has now compared contents once, so matching stamps are enough to count a note
  // as unchanged.
  auto second = tv.vault().reconcile(false);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->full);
  EXPECT_EQ(second->unchanged, 40u);
  EXPECT_EQ(second->verified, 0u) << "nothing is read";
  EXPECT_EQ(second->indexed, 0u);

  // A new handle trusts no stamp until it has compared everything once.
  auto fresh = Vault::open(tv.root(), tv.state_folder());
  // The index still holds the stamps of all 40 notes, yet the pass is full although false was
  // passed. The notes are read, their hashes match, and nothing is written.
  auto third = fresh->reconcile(false);
  EXPECT_TRUE(third->full);
  EXPECT_EQ(third->verified, 40u);
  EXPECT_EQ(third->unchanged, 40u);
}

TEST(Reconcile, YoungFilesAreReadAgain) {
  testing::TempVault tv;
  tv.write("old.md", "old");
  age(tv.root() / "old.md");
  // Left at its real age, this file is less than about 2 s old when both passes run, so settled()
  // gives no stamp for it.
  tv.write("young.md", "young");
  ASSERT_TRUE(tv.vault().reconcile(false));
  auto again = tv.vault().reconcile(false);
  // The one note read is young.md. It still counts as unchanged next to old.md, because its bytes
  // hash as before.
  EXPECT_EQ(again->verified, 1u);
  EXPECT_EQ(again->unchanged, 2u);
  auto store = tv.vault().index_store();
  EXPECT_FALSE(store->stamps().value().contains("young.md"));
  EXPECT_TRUE(store->stamps().value().contains("old.md"));
}

TEST(Reconcile, ChangesRemovalsAndRelabels) {
  testing::TempVault tv;
  tv.write("a.md", "alpha");
  tv.write("b.md", "beta");
  tv.write("Case.md", "case");
  ASSERT_TRUE(tv.vault().reconcile(false));

  tv.write("a.md", "alpha changed");
  sfs::remove(tv.root() / "b.md");
  // A rename that changes letter case is two changes to the index: the old path is removed and the
  // new path is indexed, even though the bytes are the same.
  sfs::rename(tv.root() / "Case.md", tv.root() / "case.md");
  tv.write("c.md", "gamma");
  auto r = tv.vault().reconcile(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->indexed, 3u);  // a, case, c
  EXPECT_EQ(r->removed, 2u);  // b, Case
  auto hashes = indexed_hashes(tv.vault());
  // Three notes were indexed at first, two paths went (b.md, Case.md) and two came (case.md,
  // c.md), which leaves three.
  EXPECT_EQ(hashes.size(), 3u);
  EXPECT_EQ(hashes.at("a.md"), vault::digest("alpha changed"));
  EXPECT_TRUE(hashes.contains("case.md"));
  EXPECT_EQ(r->status.pending_documents, 0u);

  // Same bytes, but the state's identity disagrees with the index: relabelled.
  {
    auto db = tv.vault().database();
    // This alters the revision in the state database alone. The file and its hash in the index
    // stay as they were, so a comparison of contents by itself would find nothing to do.
    ASSERT_TRUE(db->exec("UPDATE documents SET revision='other' WHERE path='c.md'"));
  }
  auto relabel = tv.vault().reconcile(false);
  // A relabelled note counts as indexed although its text did not change.
  EXPECT_EQ(relabel->indexed, 1u);
  auto store = tv.vault().index_store();
  // The state database decides a note's identity: the index takes over its revision, not the other
  // way round.
  EXPECT_EQ(store->entries().value().at("c.md").revision, "other");
}

TEST(Reconcile, NotesLargerThanAGroupOrTheAnalysisBudget) {
  // A handful of notes of about 1.5 MiB each: more bytes than a group and
  // than analysis may hold ahead of the writer, mixed with small notes.
  testing::TempVault tv;
  std::string line = "large note body words index cache 검색 색인\n";
  std::string big;
  while (big.size() < 1'500'000) big += line;
  // Eight such notes come to about 12 MB against a kGroupBytes of 4,194,304, so two fit in a group
  // by size and a third would exceed it. The 48 files stay far below kGroupFiles, so here bytes
  // are the limit that matters.
  for (int i = 0; i < 8; ++i) tv.write("big" + std::to_string(i) + ".md", "# big " + std::to_string(i) + "\n\n" + big);
  for (int i = 0; i < 40; ++i) tv.write("small" + std::to_string(i) + ".md", "# small " + std::to_string(i) + "\n");
  auto r = tv.vault().reconcile(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->indexed, 48u);
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(r->status.pending_documents, 0u);
  EXPECT_EQ(indexed_hashes(tv.vault()).at("big7.md"), vault::digest("# big 7\n\n" + big));
}

TEST(Reconcile, SkippedFilesAndFolders) {
  testing::TempVault tv;
  std::string deep;
  for (int i = 0; i < 65; ++i) deep += "d/";
  // Each level is the two characters "d/", so 128 characters give 64 folders, exactly kMaxDepth.
  // The note below sits one folder deeper, just past the limit.
  tv.write(deep.substr(0, 64 * 2) + "at64.md", "depth 64 note");
  tv.write(deep + "at65.md", "too deep");
  tv.write("big.md", "small at first");
  tv.write("bad.md", "fine");
  // Both files are indexed while they are still valid, so the next pass has entries to remove and
  // not just files to pass over.
  ASSERT_TRUE(tv.vault().reconcile(false));
  tv.write("big.md", std::string(kNoteLimitBytes + 1, 'x'));
  // The byte E9 opens a three-byte UTF-8 sequence, but nothing follows it, so the text is not
  // valid UTF-8.
  tv.write("bad.md", "caf\xE9");

  auto r = tv.vault().reconcile(false);
  ASSERT_TRUE(r) << r.error();
  auto hashes = indexed_hashes(tv.vault());
  EXPECT_TRUE(hashes.contains(deep.substr(0, 64 * 2) + "at64.md"));
  EXPECT_FALSE(hashes.contains(deep + "at65.md"));
  EXPECT_FALSE(hashes.contains("big.md")) << "an unsupported file loses its entry";
  EXPECT_FALSE(hashes.contains("bad.md"));
  EXPECT_FALSE(r->complete) << "the too-deep folder";
  // The skipped item is the folder, not the note in it, and its path has no trailing slash: 65 * 2
  // - 1 = 129 characters.
  std::vector<SkippedFile> want = {{deep.substr(0, 65 * 2 - 1), "TOO_DEEP"}, {"bad.md", "INVALID_ENCODING"},
                                   {"big.md", "TOO_LARGE"}};
  // The lists are compared element by element, so the status has to report skipped items in path
  // order.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.path < b.path; });
  EXPECT_EQ(r->status.skipped, want);
  EXPECT_EQ(r->status.keyword_state, "partial");

  // Removing the whole tree takes away the one cause of an incomplete pass. The oversized and
  // badly encoded files remain and are still skipped.
  sfs::remove_all(tv.root() / "d");
  auto clean = tv.vault().reconcile(false);
  EXPECT_TRUE(clean->complete) << "only unsupported files are left";
}

TEST(Reconcile, UnlistableFolderKeepsItsNotes) {
  testing::TempVault tv;
  tv.write("crowd/keep.md", "kept");
  ASSERT_TRUE(tv.vault().reconcile(false));
  // With keep.md the folder now holds 10,002 entries, which is more than the pass will list.
  for (int i = 0; i < 10'001; ++i) {
    int fd = ::open((tv.root() / ("crowd/n" + std::to_string(i) + ".md")).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ::close(fd);
  }
  auto r = tv.vault().reconcile(false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->status.skipped, (std::vector<SkippedFile>{{"crowd", "TOO_MANY_ENTRIES"}}));
  // A folder that could not be listed says nothing about whether its notes still exist, so their
  // entries must stay. Treating them as removed would drop notes that are still on disk.
  EXPECT_TRUE(indexed_hashes(tv.vault()).contains("crowd/keep.md"));
}

TEST(Reconcile, OnePassAtATime) {
  testing::TempVault tv;
  testing::Child holder([&](testing::Child& self) {
    auto reconcile = tv.vault().reconcile_lock();
    auto embed = tv.vault().embed_lock();
    // Two outcomes are told apart here: the call itself failed, or it worked but the lock was not
    // obtained.
    if (!reconcile || !*reconcile) return 1;
    // Signalled once the locks are held, so the parent's pass cannot start before there is
    // something to collide with.
    self.ready();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  });
  holder.wait_ready();
  EXPECT_EQ(tv.vault().reconcile(false).error(),
            vault::error("BUSY", "다른 프로세스가 이 보관함을 색인하고 있습니다. 잠시 후 다시 시도하세요."));
}

TEST(Reconcile, FullPassWaitsForNoEmbeddingPass) {
  testing::TempVault tv;
  testing::Child embedding([&](testing::Child& self) {
    // Just the embedding lock is held here, so the refusal below cannot come from a competing
    // reconcile pass.
    auto held = tv.vault().embed_lock();
    if (!held || !*held) return 1;
    self.ready();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 0;
  });
  embedding.wait_ready();
  // This call and the next must both happen within the child's five seconds, or they would not
  // meet the held lock.
  EXPECT_EQ(tv.vault().reconcile(true).error(), vault::error("BUSY", "임베딩 작업이 끝난 뒤 다시 색인하세요."));
  EXPECT_TRUE(tv.vault().reconcile(false)) << "an incremental pass runs beside it";
}

TEST(Reconcile, FullPassKeepsVectorsOfUnchangedPassages) {
  testing::TempVault tv;
  tv.write("a.md", "# A\n\nsame\n");
  tv.write("b.md", "# B\n\nwill change\n");
  ASSERT_TRUE(tv.vault().reconcile(false));
  {
    auto store = tv.vault().index_store();
    // The model is adopted first, and the vectors are then stored under the same name.
    ASSERT_TRUE(store->adopt_model("m"));
    auto todo = store->chunks_without_vector(100);
    std::vector<std::pair<std::int64_t, std::vector<float>>> v;
    for (auto& c : *todo) v.emplace_back(c.chunk, std::vector<float>{1.0f});
    ASSERT_TRUE(store->store_vectors("m", v));
  }
  tv.write("b.md", "# B\n\nchanged\n");
  auto r = tv.vault().reconcile(true);
  ASSERT_TRUE(r) << r.error();
  // Each note is one passage. The passage in a.md is the same after the full pass and keeps its
  // vector, while the new text in b.md has none yet, giving 1 of 2.
  EXPECT_EQ(r->status.embedded_chunks, 1u);
  EXPECT_EQ(r->status.total_chunks, 2u);
}

TEST(IndexDocument, IndexesOrRemovesOneNote) {
  testing::TempVault tv;
  auto made = tv.vault().mutate("r", "new.md", nullopt, "# 새 노트\n\n본문\n");
  ASSERT_TRUE(made && *made);
  // The result is true both when a note is added and, further down, when its entry is removed. It
  // is false for a note that is left out.
  EXPECT_TRUE(tv.vault().index_document("new.md").value());
  auto store = tv.vault().index_store();
  EXPECT_EQ(store->entries().value().at("new.md").document_id, (*made)->document_id);

  // A missing revision with text creates a note; the current revision with no text deletes it.
  ASSERT_TRUE(tv.vault().mutate("d", "new.md", (*made)->revision, nullopt));
  EXPECT_TRUE(tv.vault().index_document("new.md").value());
  // The store was opened before the removal, so this also shows that an open handle sees what a
  // later call wrote.
  EXPECT_FALSE(store->entries().value().contains("new.md"));
  EXPECT_EQ(tv.vault().index_status()->pending_documents, 0u);
}

TEST(IndexDocument, HiddenNotesAreLeftOutByEveryRoad) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  sfs::create_directories(tv.root() / ".hid");
  // One path is hidden by its folder, the other by its own file name inside a visible folder. Both
  // forms have to be left out.
  for (const char* path : {".hid/n.md", "sub/.n.md"}) {
    SCOPED_TRACE(path);
    sfs::create_directories((tv.root() / path).parent_path());
    // The first argument is built from the path so that the two rounds do not share it.
    auto made = v.mutate(std::string("r") + path, path, nullopt, "# 숨김\n\n본문\n");
    ASSERT_TRUE(made && *made) << made.error();
    EXPECT_FALSE(v.index_document(path).value()) << "not indexed after a write";
    EXPECT_FALSE(indexed_hashes(v).contains(path));
    ASSERT_TRUE(v.reconcile(false));
    EXPECT_FALSE(indexed_hashes(v).contains(path)) << "nor by a sync";
    ASSERT_TRUE(v.reconcile(true));
    EXPECT_FALSE(indexed_hashes(v).contains(path)) << "nor by a rebuild";
    // The write went through the vault, so the note must not be left waiting for an index that
    // will not take it, or the pending count could not return to zero.
    EXPECT_EQ(v.index_status()->pending_documents, 0u);
  }
}

TEST(ReconcileRules, SettledAndUnsupported) {
  using indexing::Stamp;
  // Stamps carry nanoseconds since the Unix epoch, so the 3'000'000'000 below is 3 s, past the
  // limit of about 2 s, and 1'000'000'000 is 1 s, inside it.
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_EQ(reconcile::settled(Stamp{now - 3'000'000'000, 5}, 5), (Stamp{now - 3'000'000'000, 5}));
  EXPECT_EQ(reconcile::settled(Stamp{now - 1'000'000'000, 5}, 5), nullopt);
  // Old enough, but the stamp says 5 bytes and 6 were read, so the file changed between the two
  // and the stamp cannot describe those bytes.
  EXPECT_EQ(reconcile::settled(Stamp{now - 3'000'000'000, 5}, 6), nullopt);
  EXPECT_EQ(reconcile::settled(nullopt, 0), nullopt);
  // Subtracting INT64_MIN from the current time overflows a signed 64-bit integer, so the age test
  // has to cope with extreme times and still call this file settled.
  EXPECT_EQ(reconcile::settled(Stamp{INT64_MIN, 0}, 0), (Stamp{INT64_MIN, 0}));
  EXPECT_TRUE(reconcile::unsupported("TOO_LARGE"));
  EXPECT_TRUE(reconcile::unsupported("INVALID_ENCODING"));
  EXPECT_FALSE(reconcile::unsupported("IO_ERROR"));
}

// ---- crashes and other processes ----

// The child dies the nth time it passes the named point.
std::string g_kill_at;
// The count drops only when the name matches, because the && stops early otherwise. With 2, the
// first matching pass lowers it to 1 and the second kills.
int g_kill_nth = 1;
// SIGKILL cannot be caught, so no destructor or rollback code runs and the files stay as they were
// at that point.
void kill_here(std::string_view point) {
  if (point == g_kill_at && --g_kill_nth == 0) ::raise(SIGKILL);
}

// Holds what two separately built indexes must agree on. Row ids are left out, since they depend
// on the order of writing.
struct IndexedNote {
  std::string hash;
  std::int64_t chunks;
  bool operator==(const IndexedNote&) const = default;
};

std::map<std::string, IndexedNote> index_shape(const Vault& v) {
  auto store = v.index_store();
  std::map<std::string, IndexedNote> out;
  // Counting the chunks of each note reveals passages that were lost or written twice, which the
  // note's hash alone would not show.
  auto st = store->db().prepare("SELECT path, hash, (SELECT count(*) FROM chunks WHERE note=notes.id) FROM notes");
  while (st->step().value()) out[st->text(0)] = IndexedNote{st->text(1), st->integer(2)};
  return out;
}

// With kGroupFiles at 256 this makes 640 notes, in groups of 256, 256 and 128.
TEST(ReconcileCrash, KilledPassesHealOnTheNextPass) {
  // Two and a half groups of notes make three groups, so the kills fall
  // between one group's commits and between groups.
  const int notes = static_cast<int>(reconcile::kGroupFiles * 5 / 2);
  struct Kill {
    const char* point;
    int nth;
  };
  // A row's position matters: even rows start from an unindexed vault and odd rows from an indexed
  // one, so inserting a row changes the setup of those after it. The two rows with an empty name
  // are killed by a timer instead.
  const Kill kills[] = {
      {"activate:state-committed", 1}, {"activate:state-committed", 1}, {"activate:index-committed", 2},
      {"activate:index-committed", 1}, {"activate:first-labelled", 2},  {"activate:staged", 2},
      {"activate:flags-cleared", 1},   {"activate:flags-cleared", 1},   {"", 0},
      {"", 0},
  };
  // The fixed seed gives the same delays on each run, although where in the pass they fall still
  // depends on the machine.
  std::mt19937 random(42);
  for (int round = 0; round < static_cast<int>(std::size(kills)); ++round) {
    SCOPED_TRACE(round);
    const Kill& kill = kills[round];
    testing::TempVault tv;
    for (int i = 0; i < notes; ++i) tv.write("n" + std::to_string(i) + ".md", "# 제목 " + std::to_string(i) + "\n\n본문\n");
    if (round % 2 == 1) {  // an indexed vault with most of its notes changed since
      ASSERT_TRUE(tv.vault().reconcile(false));
      // Of 640 notes, 214 are removed here, 213 are changed and 213 new ones are added. That
      // leaves 426 notes to write, more than one group, so a kill in the second group can still
      // happen.
      for (int i = 0; i < notes; i += 3) sfs::remove(tv.root() / ("n" + std::to_string(i) + ".md"));
      for (int i = 1; i < notes; i += 3) tv.write("n" + std::to_string(i) + ".md", "changed " + std::to_string(i));
      for (int i = notes; i < notes + notes / 3; ++i) tv.write("n" + std::to_string(i) + ".md", "new " + std::to_string(i));
    }

    // Both values must be set before the child starts, because the hook reads them there. They are
    // set anew each round.
    g_kill_at = kill.point;
    g_kill_nth = kill.nth;
    auto delay = std::chrono::milliseconds(random() % 40);
    testing::Child child([&](testing::Child&) {
      // Installed inside the child, so the parent's own passes through the same points are not
      // killed.
      platform::fault::set_hook(kill_here);
      Vault own = *Vault::open(tv.root(), tv.state_folder());
      (void)own.reconcile(false);
      return 0;
    });
    if (g_kill_at.empty()) {
      std::this_thread::sleep_for(delay);  // somewhere in the pass, or after it
      ::kill(child.pid(), SIGKILL);
    }
    // The child must be gone before the vault is opened again; while it lived it could still hold
    // the reconcile lock and the next pass would be refused as busy.
    child.wait();

    Vault again = *Vault::open(tv.root(), tv.state_folder());
    auto healed = again.reconcile(false);
    ASSERT_TRUE(healed) << healed.error();
    EXPECT_EQ(healed->status.pending_documents, 0u);
    {
      // Lists each note still flagged, so a failure names the notes and not just their number.
      auto db = again.database();
      auto st = db->prepare("SELECT path, revision, hash, deleted FROM documents WHERE needs_index=1");
      while (st->step().value()) ADD_FAILURE() << st->text(0) << " " << st->text(1) << " " << st->text(2) << " " << st->integer(3);
      for (auto& s : healed->status.skipped) ADD_FAILURE() << "skipped " << s.path << " " << s.reason;
    }

    // A second state folder over the same notes gives an index built from nothing, which serves as
    // the reference for the healed one.
    testing::TempDir other_state;
    Vault fresh = *Vault::open(tv.root(), other_state / "state");
    ASSERT_TRUE(fresh.reconcile(true));
    EXPECT_EQ(index_shape(again), index_shape(fresh));
    auto db = again.database();
    EXPECT_EQ(db->query_integer("SELECT count(*) FROM documents WHERE needs_index=1").value(), 0);
  }
}

TEST(ReconcileConcurrency, AFolderSwappedForALinkMidCallIsNeverFollowed) {
  testing::TempVault tv;
  testing::TempDir outside;
  const std::string secret = "OUTSIDE secret text\n";
  // This file has the same name as the note inside the vault, so following the link would return
  // this text for an ordinary path. The next file exists only outside and would give away a
  // listing.
  outside.write("x.md", secret);
  outside.write("secret.md", secret);
  tv.write("sub/x.md", "inside\n");
  sfs::create_directory_symlink(outside.path(), tv.root() / "lnk");
  const Vault& v = tv.vault();
  const std::string sub = (tv.root() / "sub").native(), lnk = (tv.root() / "lnk").native();

  // The real folder and the link trade names as fast as the kernel allows.
  std::atomic<bool> stop{false};
  // RENAME_EXCHANGE swaps the two names in one step, so "sub" exists throughout and is either the
  // real folder or the link.
  std::thread swapper([&] {
    while (!stop.load()) ::renameat2(AT_FDCWD, sub.c_str(), AT_FDCWD, lnk.c_str(), RENAME_EXCHANGE);
  });
  std::vector<std::string> escapes;
  // Successes alone are counted. A call that meets the link may fail, and that is an accepted
  // outcome.
  int reads = 0, listings = 0, writes = 0, rebuilds = 0;
  // At least 1.5 s of racing, and on a busy machine longer (up to 15 s) until every call has also
  // succeeded once, so the checks below never depend on the scheduler's luck.
  const auto start = std::chrono::steady_clock::now();
  const auto racing = [&] {
    const auto now = std::chrono::steady_clock::now();
    if (now < start + std::chrono::milliseconds(1500)) return true;
    const bool all_ran = reads > 0 && listings > 0 && writes > 0 && rebuilds > 0;
    return !all_ran && now < start + std::chrono::seconds(15);
  };
  for (int round = 0; racing(); ++round) {
    if (auto b = v.note_bytes("sub/x.md"); b && *b) {
      ++reads;
      if (**b == secret) escapes.push_back("read");
    }
    if (auto l = v.list("sub")) {
      ++listings;
      for (const auto& e : *l)
        if (e.name == "secret.md") escapes.push_back("listing");
    }
    // A new name each round avoids a clash with earlier notes, and the "new" prefix is what the
    // search of the outside folder looks for at the end.
    if (v.mutate("w" + std::to_string(round), "sub/new" + std::to_string(round) + ".md", std::nullopt, "w")) ++writes;
    // Rebuilds run on rounds 0, 20, 40 and so on, so the cheaper calls get most of the rounds.
    if (round % 20 == 0 && v.reconcile(true)) {
      ++rebuilds;
      auto store = v.index_store();
      auto entries = store->entries().value();
      // The hash finds outside text stored under any path, and the name finds the file that exists
      // only outside.
      for (const auto& [path, entry] : entries)
        if (entry.hash == vault::digest(secret) || path.ends_with("secret.md")) escapes.push_back("index " + path);
    }
  }
  // The swapping must end before the folders are inspected, and a thread still joinable when it is
  // destroyed would end the program.
  stop.store(true);
  swapper.join();
  for (auto& e : sfs::directory_iterator(outside.path()))
    if (e.path().filename().native().starts_with("new")) escapes.push_back("write " + e.path().filename().native());
  // The message is built only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(escapes.empty()) << escapes.size() << " escapes, first: " << escapes.front();
  // The race ran both ways: calls succeeded while the real folder was in place.
  EXPECT_GT(reads, 0);
  EXPECT_GT(listings, 0);
  EXPECT_GT(writes, 0);
  EXPECT_GT(rebuilds, 0);
}

TEST(ReconcileConcurrency, SaverIsNeverStarvedAndGetsIndexed) {
  testing::TempVault tv;
  // Numbering from 1000 keeps the names at equal length, and all of them sort before zzz.md. With
  // that note there are 301, more than one group of 256.
  for (int i = 0; i < 300; ++i) tv.write("n" + std::to_string(1000 + i) + ".md", "# 노트\n\n" + std::string(2000, 'a'));
  auto made = tv.vault().mutate("c", "zzz.md", nullopt, "before");
  ASSERT_TRUE(made && *made);

  testing::Child reconciler([&](testing::Child& self) {
    Vault own = *Vault::open(tv.root(), tv.state_folder());
    self.ready();
    return own.reconcile(false) ? 0 : 1;
  });
  reconciler.wait_ready();
  // The child signals before its pass begins, so this pause gives the pass time to get under way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto start = std::chrono::steady_clock::now();
  // The revision from before the pass must still be accepted, so reconciling may not give the note
  // a new one.
  auto saved = tv.vault().mutate("s", "zzz.md", (*made)->revision, "saved during the pass");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(reconciler.wait(), 0);

  // The child may have read zzz.md before or after the save, so one more pass is needed before the
  // index can be held to the new text.
  ASSERT_TRUE(tv.vault().reconcile(false));
  EXPECT_EQ(indexed_hashes(tv.vault()).at("zzz.md"), vault::digest("saved during the pass"));
}

TEST(ReconcileConcurrency, SecondProcessGetsBusyAtOnce) {
  testing::TempVault tv;
  // 400 notes make two groups, 256 and 144, to keep the first process busy while the second one
  // tries.
  for (int i = 0; i < 400; ++i) tv.write("n" + std::to_string(i) + ".md", "# x\n\n" + std::string(3000, 'b'));
  testing::Child first([&](testing::Child& self) {
    Vault own = *Vault::open(tv.root(), tv.state_folder());
    self.ready();
    return own.reconcile(false) ? 0 : 1;
  });
  first.wait_ready();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  auto second = tv.vault().reconcile(false);
  if (!second) {  // the first may already be done on a fast machine
    EXPECT_EQ(second.error().code, "BUSY");
    // The bound includes any short wait for the lock, but it would fail if the call waited for the
    // other pass to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(550));
  }
  EXPECT_EQ(first.wait(), 0);
}

}  // namespace
}  // namespace knowledge_core
