#include "support/index_fill.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "indexing/index_store.h"
#include "indexing/prepare.h"
#include "platform/sha256.h"

namespace knowledge_core::bench {

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {0, 0};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.50), at(0.95)};
}

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void fill_index(const Vault& vault, const std::filesystem::path& root) {
  std::vector<std::string> rels;
  for (auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) rels.push_back(std::filesystem::relative(e.path(), root).string());
  std::vector<indexing::PreparedNote> prepared(rels.size());
  std::vector<std::thread> workers;
  unsigned n = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned t = 0; t < n; ++t)
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < rels.size(); i += n) {
        std::string text = slurp(root / rels[i]);
        prepared[i] = indexing::prepare(rels[i], text, platform::sha256_hex(text));
      }
    });
  for (auto& w : workers) w.join();
  auto store = vault.index_store();
  auto& db = store->db();
  (void)db.exec("BEGIN");
  for (std::size_t i = 0; i < rels.size(); ++i) {
    auto tx_free = store->forget(rels[i]);
    (void)tx_free;
    const auto& note = prepared[i];
    (void)db.execute("INSERT INTO notes(path, document_id, revision, hash, title, title_key, name_key) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                     rels[i], "doc-" + std::to_string(i), "rev", note.hash, note.title, note.title_key, note.name_key);
    std::int64_t id = sqlite3_last_insert_rowid(db.handle());
    for (const auto& t : note.terms) (void)db.execute("INSERT INTO exact_term VALUES (?1,?2,?3)", t.text, id, static_cast<std::int64_t>(t.field));
    std::int64_t ordinal = 0;
    for (const auto& c : note.chunks) {
      (void)db.execute("INSERT INTO chunks(note, ordinal, heading_path, line_start, line_end, byte_start, byte_end) VALUES (?1,?2,?3,?4,?5,?6,?7)",
                       id, ordinal++, c.heading_path, std::int64_t{c.line_start}, std::int64_t{c.line_end}, std::int64_t{c.byte_start}, std::int64_t{c.byte_end});
      std::int64_t cid = sqlite3_last_insert_rowid(db.handle());
      (void)db.execute("INSERT INTO fts_morph(rowid, title, path, headings, body) VALUES (?1,?2,?3,?4,?5)", cid, note.morph_title, note.morph_path, c.morph_headings, c.morph_body);
      (void)db.execute("INSERT INTO fts_exact(rowid, title, path, body) VALUES (?1,?2,?3,?4)", cid, note.exact_title, note.exact_path, c.exact_body);
    }
  }
  (void)db.exec("COMMIT");
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch()).count();
  (void)store->set_reconciled(indexing::Reconciled{static_cast<double>(now), {}, true});
}

}  // namespace knowledge_core::bench
