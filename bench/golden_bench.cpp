// The answers of the benchmark vaults and the example vault, kept as a
// committed record (bench/golden/<set>.txt) so that work on speed can show it
// changed no observable result: after one full reconcile from empty, a digest
// of every stored row of the index and the state database, then for each
// query the whole keyword ranking (tiers and scores as hex floats) and the
// search answer with its evidence and excerpts.
//
//   bench_golden                      check the 3,000- and 10,000-note vaults
//   bench_golden check SET...         check the named sets
//   bench_golden write SET...         write the named sets' records anew
// Sets: example (examples/vault), small (200 generated notes), 3k, 10k.
// Random identities (document ids, revisions) are written as their order by
// path, and times and file stamps are left out: they differ on every run.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "indexing/index_store.h"
#include "platform/sha256.h"
#include "retrieval/plan.h"
#include "retrieval/ranking.h"
#include "support/vault_gen.h"
#include "testing/temp.h"
#include "vault/maintenance/reconcile.h"
#include "vault/search/search.h"
#include "vault/store/vault.h"

using namespace knowledge_core;

namespace {

struct Query {
  std::string_view text;
  std::optional<std::string_view> scope;
};

constexpr std::size_t kListed = 100;  // ranked rows written out; all of them are in the digest

const std::vector<Query> kBenchQueries = {
    {"검색"},
    {"snapshot"},
    {"검색 색인 성능"},
    {"cache index build"},
    {"index_store.cpp"},
    {"src/main.rs:12"},
    {"형태소 분석기"},
    {"문서를 정리했다"},
    {"데이터베이스"},
    {"회의 일정"},
    {"C++"},
    {"std::vector"},
    {"README.md"},
    {"동기화 오류 로그"},
    {"parser merges"},
    {"캐시를 줄여야 합니다"},
    {"query token ranking"},
    {"검색", "projects/alpha"},
    {"index", "daily/2024"},
};

const std::vector<Query> kExampleQueries = {
    {"형태소 분석"}, {"색인 갱신"},       {"검색"},          {"sqlite"},       {"fts5"},     {"릴리스 체크리스트"},
    {"RAII"},        {"error handling"},  {"토큰 예산"},     {"find grep"},    {"회의"},     {"offline sync"},
    {"색인 갱신 정책"}, {"C++"},           {"2025-03-01"},    {"여행"},         {"검색", "프로젝트"},
};

struct Set {
  std::string name;
  std::size_t notes = 0;  // generated notes; 0 for the example vault
  const std::vector<Query>* queries;
};

const std::vector<Set> kSets = {
    {"example", 0, &kExampleQueries},
    {"small", 200, &kBenchQueries},
    {"3k", 3000, &kBenchQueries},
    {"10k", 10000, &kBenchQueries},
};

std::string hex(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Random identities named by their note's place in path order.
struct Names {
  std::map<std::string, std::string> of;
  std::string operator()(const std::string& uid) const {
    auto it = of.find(uid);
    return it == of.end() ? (uid.empty() ? std::string() : "?") : it->second;
  }
};

std::string value_text(const sql::Statement& st, int col, const Names& names, bool identity) {
  switch (st.type(col)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(st.integer(col));
    case SQLITE_FLOAT:
      return hex(st.real(col));
    case SQLITE_BLOB:
      return "x" + platform::sha256_hex(st.blob(col));
    default:
      return identity ? names(st.text(col)) : st.text(col);
  }
}

// One line per table: its row count and the SHA-256 of its rows in order.
// Columns whose names are in `identities` are written as their names.
void digest_table(std::ostream& out, sql::Connection& db, std::string_view label, const std::string& sql,
                  const Names& names, std::vector<int> identities = {}) {
  auto st = db.prepare(sql);
  if (!st) {
    out << label << ": cannot read (" << st.error().message << ")\n";
    return;
  }
  std::string rows;
  std::size_t count = 0;
  int columns = st->columns();
  while (st->step().value_or(false)) {
    for (int c = 0; c < columns; ++c) {
      bool identity = std::find(identities.begin(), identities.end(), c) != identities.end();
      rows += value_text(*st, c, names, identity);
      rows += c + 1 < columns ? '\x1f' : '\n';
    }
    ++count;
  }
  out << label << ": " << count << " rows, sha256 " << platform::sha256_hex(rows) << "\n";
}

void digest_rows(std::ostream& out, const Vault& vault, sql::Connection& index, const Names& names) {
  auto state = vault.database();
  if (!state) {
    out << "state: cannot open\n";
    return;
  }
  digest_table(out, *state, "state documents",
               "SELECT path, id, revision, hash, deleted, needs_index FROM documents ORDER BY path", names, {1, 2});
  digest_table(out, *state, "state journal", "SELECT * FROM journal ORDER BY request", names);
  digest_table(out, index, "index notes",
               "SELECT id, path, document_id, revision, hash, title, title_key, name_key FROM notes ORDER BY id", names,
               {2, 3});
  digest_table(out, index, "index chunks", "SELECT * FROM chunks ORDER BY id", names);
  digest_table(out, index, "index exact_term", "SELECT term, note, field FROM exact_term ORDER BY rowid", names);
  digest_table(out, index, "index fts_morph", "SELECT rowid, title, path, headings, body FROM fts_morph ORDER BY rowid",
               names);
  digest_table(out, index, "index fts_exact", "SELECT rowid, title, path, body FROM fts_exact ORDER BY rowid", names);
  digest_table(out, index, "index chunk_vector", "SELECT * FROM chunk_vector ORDER BY chunk", names);
  digest_table(out, index, "index skipped", "SELECT * FROM skipped ORDER BY path", names);
  digest_table(out, index, "index meta",
               "SELECT key, value FROM meta WHERE key NOT IN ('reconciled_at', 'embedded_at') ORDER BY key", names);
}

// Every row of a ranking with its chunks; the first kListed rows also to `listed`.
std::string ranking_rows(sql::Connection& db, const retrieval::Ranked& ranked, std::string* listed) {
  std::string all;
  std::size_t row = 0;
  for (const auto& [note, s] : ranked) {
    auto path = db.query_text("SELECT path FROM notes WHERE id=?1", note);
    std::string line = std::to_string(row + 1) + " " + std::to_string(note) + " " + path.value_or("?") + " tier " +
                       std::to_string(s.tier) + " score " + hex(s.score) + (s.phrase ? " phrase" : "") +
                       (s.keyword ? " keyword" : "") + (s.covers_required ? " covers" : "") +
                       " chunks " + std::to_string(s.chunks.size()) + " content " +
                       std::to_string(s.content_chunks.size());
    std::string detail;
    for (const auto& [c, v] : s.chunks) detail += " " + std::to_string(c) + "=" + hex(v);
    detail += " |";
    for (auto c : s.content_chunks) detail += " " + std::to_string(c);
    all += line + detail + "\n";
    if (listed && row < kListed) *listed += "  " + line + "\n";
    ++row;
  }
  return all;
}

void write_ranking(std::ostream& out, sql::Connection& db, const std::vector<std::vector<sql::Connection*>>& crews,
                   const Query& q) {
  auto plan = retrieval::plan::compile(q.text);
  std::optional<std::string> scope;
  if (q.scope) scope = std::string(*q.scope) + "/";
  auto snapshot = sql::Transaction::begin(db);
  auto ranked = retrieval::order(indexing::IndexReader(db), plan, scope);
  if (!ranked) {
    out << "ranking failed: " << ranked.error().message << "\n";
    return;
  }
  std::string listed;
  std::string all = ranking_rows(db, *ranked, &listed);
  out << listed;
  // A reader that keeps the chunks' notes (as a search connection used
  // again does) ranks the same, twice over (the second time on the notes
  // the first read).
  indexing::ChunkNotes notes;
  for (int pass = 0; pass < 2; ++pass) {
    auto again = retrieval::order(indexing::IndexReader(db, &notes), plan, scope);
    if (!again || ranking_rows(db, *again, nullptr) != all) out << "ranking through kept chunk notes differs\n";
  }
  // So does a reader whose scans split their rows among a crew of
  // connections, joining the chunks table or through kept notes; a larger
  // crew shared unevenly by the two tables' scans at once too.
  snapshot->rollback();
  for (const auto& crew : crews)
    for (indexing::ChunkNotes* kept : {static_cast<indexing::ChunkNotes*>(nullptr), &notes}) {
      indexing::IndexReader reader(db, kept);
      auto shared = reader.shared_snapshot(crew);
      if (!shared || shared->crew.size() != crew.size()) out << "the crew's snapshot did not begin\n";
      auto split = retrieval::order(reader, plan, scope);
      if (!split || ranking_rows(db, *split, nullptr) != all) out << "ranking split among a crew differs\n";
    }
  out << "ranked " << ranked->size() << ", sha256 of every row with its chunks " << platform::sha256_hex(all) << "\n";
}

void write_search(std::ostream& out, const Vault& vault, const Query& q, const Names& names) {
  SearchRequest request{.query = std::string(q.text), .limit = 10};
  if (q.scope) request.scope = std::string(*q.scope);
  auto r = vault.search_with(request, MeaningSource{});
  if (!r) {
    out << "search failed: " << r.error().code << " " << r.error().message << "\n";
    return;
  }
  out << "search: " << r->hits.size() << " hits, index " << r->index_state << ", semantic " << r->semantic_state
      << "\n";
  for (const auto& w : r->warnings) out << "  warning " << w << "\n";
  for (const auto& h : r->hits) {
    out << "  hit " << h.relative_path << " | " << h.title << " | " << names(h.document_id) << " "
        << names(h.revision) << " |";
    for (const auto& k : h.match_kinds) out << " " << k;
    out << " | " << h.source_state;
    if (h.size) out << " " << h.size->lines << "/" << h.size->chars << "/" << h.size->bytes;
    out << "\n";
    for (const auto& e : h.evidence) {
      std::size_t colon = e.chunk_id.rfind(':');
      out << "    evidence " << names(e.chunk_id.substr(0, colon)) << e.chunk_id.substr(colon) << " lines "
          << e.line_start << "-" << e.line_end << " bytes " << e.byte_start << "-" << e.byte_end << " [";
      for (std::size_t i = 0; i < e.heading_path.size(); ++i) out << (i ? " > " : "") << e.heading_path[i];
      out << "] ";
      for (const auto& s : e.segments) out << (s.matched ? "{" : "") << s.text << (s.matched ? "}" : "");
      out << "\n";
    }
  }
}

Result<std::string> answers(const Set& set) {
  testing::TempDir dir;
  auto root = dir / "vault";
  if (set.notes == 0) {
    std::filesystem::copy(std::filesystem::path(MINDLOFT_SOURCE_DIR) / "examples" / "vault", root,
                          std::filesystem::copy_options::recursive);
  } else {
    KC_TRY(bench::generate_vault(root, set.notes, 5));
  }
  auto vault = KC_TRY(Vault::open(root, dir / "state"));
  auto report = KC_TRY(vault.reconcile(true));
  std::ostringstream out;
  out << "# " << set.name << ": answers after one full reconcile from empty\n";
  out << "reconcile: scanned " << report.scanned << ", indexed " << report.indexed << ", unchanged "
      << report.unchanged << ", removed " << report.removed << ", complete " << report.complete << "\n";

  Names names;
  {
    auto state = KC_TRY(vault.database());
    auto st = KC_TRY_MAP(state.prepare("SELECT id, revision FROM documents ORDER BY path"), vault::db_error);
    std::size_t k = 0;
    while (st.step().value_or(false)) {
      ++k;
      names.of.emplace(st.text(0), "doc" + std::to_string(k));
      names.of.emplace(st.text(1), "rev" + std::to_string(k));
    }
  }
  auto store = KC_TRY(vault.index_store());
  // Crews of 3 and 6: with the reader's own, 2 connections per table and 4
  // beside 3 when both tables scan at once.
  std::vector<indexing::IndexStore> crew_stores;
  for (int k = 0; k < 6; ++k) crew_stores.push_back(KC_TRY(vault.index_store()));
  std::vector<std::vector<sql::Connection*>> crews(2);
  for (std::size_t k = 0; k < crew_stores.size(); ++k) {
    if (k < 3) crews[0].push_back(&crew_stores[k].db());
    crews[1].push_back(&crew_stores[k].db());
  }
  digest_rows(out, vault, store.db(), names);
  for (const auto& q : *set.queries) {
    out << "\n## " << q.text;
    if (q.scope) out << " (in " << *q.scope << ")";
    out << "\n";
    write_ranking(out, store.db(), crews, q);
    write_search(out, vault, q, names);
  }
  return out.str();
}

std::filesystem::path record_of(const Set& set) {
  return std::filesystem::path(MINDLOFT_SOURCE_DIR) / "bench" / "golden" / (set.name + ".txt");
}

// The first line where two records part, for the failure message.
std::string first_difference(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool ha = static_cast<bool>(std::getline(a, la)), hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "";
    if (!ha || !hb || la != lb)
      return "line " + std::to_string(line) + ":\n  recorded: " + (ha ? la : "(end)") + "\n  now:      " +
             (hb ? lb : "(end)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "check";
  std::vector<std::string> names;
  for (int i = 2; i < argc; ++i) names.emplace_back(argv[i]);
  if (argc <= 2) names = {"3k", "10k"};
  if (mode != "check" && mode != "write") {
    std::fprintf(stderr, "usage: bench_golden [check|write] [example|small|3k|10k]...\n");
    return 2;
  }
  int failures = 0;
  for (const auto& name : names) {
    auto set = std::find_if(kSets.begin(), kSets.end(), [&](const Set& s) { return s.name == name; });
    if (set == kSets.end()) {
      std::fprintf(stderr, "unknown set %s\n", name.c_str());
      return 2;
    }
    auto got = answers(*set);
    if (!got) {
      std::fprintf(stderr, "%s: %s\n", name.c_str(), got.error().text().c_str());
      ++failures;
      continue;
    }
    auto file = record_of(*set);
    if (mode == "write") {
      std::filesystem::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << *got;
      std::printf("golden %s: written to %s\n", name.c_str(), file.c_str());
      continue;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream want;
    want << in.rdbuf();
    if (!in || want.str() != *got) {
      std::printf("golden %s: CHANGED at %s\n", name.c_str(), first_difference(want.str(), *got).c_str());
      ++failures;
    } else {
      std::printf("golden %s: unchanged (%s)\n", name.c_str(), file.filename().c_str());
    }
  }
  return failures == 0 ? 0 : 1;
}
