// The reconcile pass on the generated 10,000-note vault, beside its floors:
//   - reading every file (`rg -c .` when ripgrep is installed, else a plain
//     read of each file from this program);
//   - the raw inserts of the same prepared rows into empty index tables, in
//     one transaction, with no locks, journal or state database.
// Prints notes/s and MB/s of a full pass from empty beside the goal (within
// 2x of the raw inserts), the longest wait a saver saw for the write locks
// during it (goal 100 ms), and the time of an incremental pass with nothing
// changed (goal 150 ms).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "indexing/index_store.h"
#include "platform/sha256.h"
#include "support/vault_gen.h"
#include "testing/temp.h"
#include "vault/maintenance/reconcile.h"
#include "vault/store/vault.h"

using namespace knowledge_core;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::vector<std::filesystem::path> note_files(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.push_back(e.path());
  return out;
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Inserts the prepared rows as the store lays them out, in one transaction.
double raw_inserts(const std::filesystem::path& folder, const std::vector<std::pair<std::string, indexing::PreparedNote>>& notes) {
  auto store = indexing::IndexStore::open(folder);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().text().c_str());
    std::exit(1);
  }
  auto& db = store->db();
  auto start = Clock::now();
  (void)db.exec("BEGIN");
  auto note = *db.prepare("INSERT INTO notes(path, document_id, revision, hash, title, title_key, name_key) VALUES (?1,'','',?2,?3,?4,?5)");
  auto term = *db.prepare("INSERT INTO exact_term VALUES (?1,?2,?3)");
  auto chunk = *db.prepare("INSERT INTO chunks(note, ordinal, heading_path, line_start, line_end, byte_start, byte_end) VALUES (?1,?2,?3,?4,?5,?6,?7)");
  auto morph = *db.prepare("INSERT INTO fts_morph(rowid, title, path, headings, body) VALUES (?1,?2,?3,?4,?5)");
  auto exact = *db.prepare("INSERT INTO fts_exact(rowid, title, path, body) VALUES (?1,?2,?3,?4)");
  for (const auto& [path, n] : notes) {
    note.reset();
    (void)note.bind_all(path, n.hash, n.title, n.title_key, n.name_key);
    (void)note.run();
    std::int64_t id = sqlite3_last_insert_rowid(db.handle());
    for (const auto& t : n.terms) {
      term.reset();
      (void)term.bind_all(t.text, id, static_cast<std::int64_t>(t.field));
      (void)term.run();
    }
    std::int64_t ordinal = 0;
    for (const auto& c : n.chunks) {
      chunk.reset();
      (void)chunk.bind_all(id, ordinal++, c.heading_path, std::int64_t{c.line_start}, std::int64_t{c.line_end},
                           std::int64_t{c.byte_start}, std::int64_t{c.byte_end});
      (void)chunk.run();
      std::int64_t cid = sqlite3_last_insert_rowid(db.handle());
      morph.reset();
      (void)morph.bind_all(cid, n.morph_title, n.morph_path, c.morph_headings, c.morph_body);
      (void)morph.run();
      exact.reset();
      (void)exact.bind_all(cid, n.exact_title, n.exact_path, c.exact_body);
      (void)exact.run();
    }
  }
  (void)db.exec("COMMIT");
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10'000;
  testing::TempDir dir;
  auto root = dir / "vault";
  if (auto r = bench::generate_vault(root, count, 11); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  auto files = note_files(root);
  std::uint64_t bytes = 0;
  for (auto& f : files) bytes += std::filesystem::file_size(f);
  double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("vault: %zu notes, %.1f MB\n", files.size(), mb);

  // Floor 1: reading the folder.
  {
    std::string cmd = "rg -c . '" + root.string() + "' > /dev/null 2>&1";
    auto start = Clock::now();
    int rc = std::system(("command -v rg > /dev/null && " + cmd).c_str());
    if (rc == 0) {
      std::printf("floor, rg -c . over the folder: %.3f s\n", seconds_since(start));
    } else {
      start = Clock::now();
      std::uint64_t read = 0;
      for (auto& f : files) read += slurp(f).size();
      std::printf("floor, reading every file (no rg here): %.3f s (%llu bytes)\n", seconds_since(start),
                  static_cast<unsigned long long>(read));
    }
  }

  // Floor 2: the same rows inserted raw.
  double floor_s = 0;
  {
    std::vector<std::pair<std::string, indexing::PreparedNote>> prepared;
    auto start = Clock::now();
    for (auto& f : files) {
      std::string rel = std::filesystem::relative(f, root).string();
      std::string text = slurp(f);
      prepared.emplace_back(rel, indexing::prepare(rel, text, platform::sha256_hex(text)));
    }
    double prep = seconds_since(start);
    std::filesystem::create_directories(dir / "raw");
    double insert = raw_inserts(dir / "raw", prepared);
    std::printf("preparation alone, one core: %.3f s (%.2f MB/s)\n", prep, mb / prep);
    std::printf("floor, raw inserts of the prepared rows: %.3f s\n", insert);
    floor_s = insert;
  }

  auto vault = Vault::open(root, dir / "state");
  if (!vault) {
    std::fprintf(stderr, "%s\n", vault.error().text().c_str());
    return 1;
  }
  // A saver's view of the pass: a probe takes the vault's write locks every
  // 5 ms and notes how long it waited. Its longest wait is the longest time
  // the pass held the locks (give or take one poll of the lock, 15 ms).
  std::atomic<bool> probing{true};
  std::atomic<double> longest_wait{0};
  std::thread probe([&] {
    while (probing) {
      auto t = Clock::now();
      auto held = vault->lock();
      double waited = seconds_since(t) * 1000;
      if (held && waited > longest_wait) longest_wait = waited;
      if (held) held->clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto start = Clock::now();
  auto full = vault->reconcile(true);
  double full_s = seconds_since(start);
  probing = false;
  probe.join();
  if (!full) {
    std::fprintf(stderr, "%s\n", full.error().text().c_str());
    return 1;
  }
  std::printf("full pass from empty: %.3f s, %.0f notes/s, %.2f MB/s (indexed %u); %.2fx the raw-insert floor "
              "(goal 2x) %s\n",
              full_s, files.size() / full_s, mb / full_s, full->indexed, full_s / floor_s,
              full_s <= 2 * floor_s ? "ok" : "OVER");
  std::printf("longest write-lock wait of a saver during the pass: %.1f ms (goal 100 ms) %s\n", longest_wait.load(),
              longest_wait.load() <= 100 ? "ok" : "OVER");

  // Let every file's stamp settle, as it would between real passes.
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(10);
  for (auto& f : files) std::filesystem::last_write_time(f, old);
  (void)vault->reconcile(false);  // records the settled stamps
  start = Clock::now();
  auto quiet = vault->reconcile(false);
  double quiet_s = seconds_since(start);
  std::printf("incremental pass, nothing changed: %.1f ms (unchanged %u, read %u) (goal 150 ms) %s\n", quiet_s * 1000,
              quiet ? quiet->unchanged : 0, quiet ? quiet->verified : 0, quiet_s <= 0.150 ? "ok" : "OVER");
  return 0;
}
