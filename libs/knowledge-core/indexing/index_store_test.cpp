// The index store: schema and migrations, notes and chunks, stamps and the
// reconcile record, vectors.
#include "indexing/index_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cerrno>

#include <filesystem>
#include <fstream>

#include "platform/sha256.h"
#include "testing/temp.h"

namespace knowledge_core::indexing {
namespace {

namespace sfs = std::filesystem;

PreparedNote note(std::string_view path, std::string_view text) {
  return prepare(path, text, platform::sha256_hex(text));
}

void index(IndexStore& s, std::string_view path, std::string_view text, std::string doc = "doc") {
  PreparedNote n = note(path, text);
  auto tx = s.stage(path, &n);
  ASSERT_TRUE(tx) << tx.error().message;
  ASSERT_TRUE(s.relabel(path, Entry{doc, "rev", n.hash}, Stamp{1, 2}));
  ASSERT_TRUE(tx->commit());
}

std::int64_t count(IndexStore& s, const char* sql) { return s.db().query_integer(sql).value(); }

TEST(IndexStore, CreatesTheSchema) {
  testing::TempDir dir;
  auto s = IndexStore::open(dir.path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(count(*s, "PRAGMA user_version"), 3);
  EXPECT_EQ(s->db().query_text("PRAGMA journal_mode").value(), "wal");
  EXPECT_EQ(count(*s, "PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(count(*s, "SELECT count(*) FROM meta"), 2);
  EXPECT_EQ(s->meta("analyzer_gen").value(), "1");
  EXPECT_EQ(s->meta("chunker_gen").value(), "1");
  for (const char* table : {"notes", "chunks", "exact_term", "skipped", "fts_morph", "fts_exact", "chunk_vector"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(s->db().query_integer("SELECT count(*) FROM sqlite_master WHERE name=?1", table).value(), 1);
  }
}

TEST(IndexStore, ReplacesADamagedFile) {
  testing::TempDir dir;
  dir.write("search.sqlite", std::string(10000, '\x13'));
  dir.write("search.sqlite-wal", "stale");
  dir.write("search.sqlite-shm", "stale");
  auto s = IndexStore::open(dir.path());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(count(*s, "PRAGMA user_version"), 3);
}

// A file of an older schema version, made the way that version made it.
void old_schema(const sfs::path& dir, int version, const char* analyzer, const char* chunker) {
  auto db = sql::Connection::open(dir / "search.sqlite");
  std::string notes = "CREATE TABLE notes(id INTEGER PRIMARY KEY, path TEXT NOT NULL UNIQUE, document_id TEXT NOT "
                      "NULL, revision TEXT NOT NULL, hash TEXT NOT NULL, title TEXT NOT NULL, title_key TEXT NOT "
                      "NULL, name_key TEXT NOT NULL";
  notes += version == 3 ? ", mtime INTEGER, size INTEGER);" : ");";
  std::string sql = "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);" + notes +
                    "CREATE TABLE chunks(id INTEGER PRIMARY KEY AUTOINCREMENT, note INTEGER NOT NULL, ordinal "
                    "INTEGER NOT NULL, heading_path TEXT NOT NULL, line_start INTEGER NOT NULL, line_end INTEGER NOT "
                    "NULL, byte_start INTEGER NOT NULL, byte_end INTEGER NOT NULL);"
                    "CREATE TABLE exact_term(term TEXT NOT NULL, note INTEGER NOT NULL, field INTEGER NOT NULL);"
                    "CREATE TABLE skipped(path TEXT PRIMARY KEY, reason TEXT NOT NULL);"
                    "CREATE VIRTUAL TABLE fts_morph USING fts5(title, path, headings, body, tokenize='unicode61');"
                    "CREATE VIRTUAL TABLE fts_exact USING fts5(title, path, body, tokenize='trigram');"
                    "INSERT INTO notes(path, document_id, revision, hash, title, title_key, name_key) VALUES "
                    "('a.md','d','r','h','A','a','a');"
                    "INSERT INTO chunks(note, ordinal, heading_path, line_start, line_end, byte_start, byte_end) "
                    "VALUES (1,0,'[]',1,1,0,1);";
  if (version >= 2) sql += "CREATE TABLE chunk_vector(chunk INTEGER PRIMARY KEY, vector BLOB NOT NULL);";
  sql += "PRAGMA user_version=" + std::to_string(version) + ";";
  ASSERT_TRUE(db->exec(sql));
  if (analyzer) {
    ASSERT_TRUE(db->execute("INSERT INTO meta VALUES ('analyzer_gen', ?1)", analyzer));
  }
  if (chunker) {
    ASSERT_TRUE(db->execute("INSERT INTO meta VALUES ('chunker_gen', ?1)", chunker));
  }
}

TEST(IndexStore, MigratesOlderVersionsKeepingTheirNotes) {
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    testing::TempDir dir;
    old_schema(dir.path(), version, "1", "+1");
    auto s = IndexStore::open(dir.path());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(count(*s, "PRAGMA user_version"), 3);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM notes WHERE mtime IS NULL AND size IS NULL"), 1);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM chunks"), 1);
    EXPECT_EQ(count(*s, "SELECT count(*) FROM chunk_vector"), 0);
  }
}

TEST(IndexStore, GenerationsDecideWhetherTheIndexIsKept) {
  struct Case {
    const char *analyzer, *chunker;
    enum { kept, emptied, unsupported } outcome;
  } cases[] = {
      {"1", "1", Case::kept},       {"01", "+1", Case::kept},  {"1", nullptr, Case::emptied},
      {"1.0", "1", Case::emptied},  {"x", "1", Case::emptied}, {"1", "2", Case::unsupported},
      {"3", "0", Case::unsupported},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.analyzer) + "/" + (c.chunker ? c.chunker : "none"));
    testing::TempDir dir;
    old_schema(dir.path(), 3, c.analyzer, c.chunker);
    {
      auto db = sql::Connection::open(dir / "search.sqlite");
      ASSERT_TRUE(db->exec("INSERT INTO meta VALUES ('model_gen','m');"));
    }
    auto s = IndexStore::open(dir.path());
    if (c.outcome == Case::unsupported) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), vault::error("UNSUPPORTED_SCHEMA", "새 버전에서 만든 검색 색인입니다. 앱을 업데이트하세요."));
      auto raw = sql::Connection::open(dir / "search.sqlite");
      EXPECT_EQ(raw->query_text("SELECT value FROM meta WHERE key='chunker_gen'").value(), c.chunker)
          << "the file is left as it was";
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    bool kept = c.outcome == Case::kept;
    EXPECT_EQ(count(*s, "SELECT count(*) FROM notes"), kept ? 1 : 0);
    EXPECT_EQ(s->meta("model_gen").value().has_value(), kept);
    if (!kept) {
      EXPECT_EQ(count(*s, "SELECT count(*) FROM meta"), 2);
    }
  }
  testing::TempDir newer;
  {
    auto db = sql::Connection::open(newer / "search.sqlite");
    ASSERT_TRUE(db->exec("PRAGMA user_version=4"));
  }
  EXPECT_EQ(IndexStore::open(newer.path()).error().code, "UNSUPPORTED_SCHEMA");
}

TEST(IndexStore, StageRelabelForget) {
  testing::TempDir dir;
  auto s = *IndexStore::open(dir.path());
  index(s, "a.md", "# 제목\n\n본문 검색 색인\n", "doc-a");
  auto first_chunk = count(s, "SELECT min(id) FROM chunks");
  EXPECT_EQ(s.count().value(), 1u);
  EXPECT_EQ(s.entries().value().at("a.md").document_id, "doc-a");
  EXPECT_EQ(s.stamps().value().at("a.md"), (Stamp{1, 2}));

  index(s, "a.md", "# 제목\n\n바뀐 본문\n", "doc-a");
  EXPECT_EQ(s.count().value(), 1u);
  EXPECT_GT(count(s, "SELECT min(id) FROM chunks"), first_chunk) << "chunk ids are never reused";
  EXPECT_EQ(count(s, "SELECT count(*) FROM fts_morph"), count(s, "SELECT count(*) FROM chunks"));

  // A relabel with another hash changes nothing; without a stamp the path has none.
  ASSERT_TRUE(s.relabel("a.md", Entry{"other", "r2", "wrong-hash"}, std::nullopt));
  EXPECT_EQ(s.entries().value().at("a.md").document_id, "doc-a");
  PreparedNote b = note("b.md", "b");
  {
    auto tx = s.stage("b.md", &b);
    ASSERT_TRUE(s.relabel("b.md", Entry{"doc-b", "r", b.hash}, std::nullopt));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(s.stamps().value().contains("b.md"));

  // A dropped stage leaves the committed state.
  PreparedNote c = note("c.md", "c");
  { auto tx = s.stage("c.md", &c); }
  EXPECT_EQ(s.count().value(), 2u);

  auto none = s.stage_removal("nothing.md");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->second);
  none->first.rollback();
  auto removal = s.stage_removal("a.md");
  ASSERT_TRUE(removal && removal->second);
  ASSERT_TRUE(removal->first.commit());
  EXPECT_EQ(s.count().value(), 1u);
  EXPECT_EQ(count(s, "SELECT count(*) FROM chunks WHERE note NOT IN (SELECT id FROM notes)"), 0);
  EXPECT_EQ(count(s, "SELECT count(*) FROM exact_term WHERE note NOT IN (SELECT id FROM notes)"), 0);
}

TEST(IndexStore, StampsAndTheReconcileRecord) {
  testing::TempDir dir;
  auto s = *IndexStore::open(dir.path());
  index(s, "a.md", "alpha");
  auto hash = s.entries().value().at("a.md").hash;
  ASSERT_TRUE(s.record_stamps({{"a.md", hash, Stamp{10, 20}}, {"a.md", "stale", Stamp{99, 99}}}));
  EXPECT_EQ(s.stamps().value().at("a.md"), (Stamp{10, 20}));

  ASSERT_TRUE(s.set_reconciled(Reconciled{1'700'000'000'123.0, {{"z.md", "TOO_LARGE"}, {"", "BUSY"}}, true}));
  EXPECT_EQ(s.meta("reconciled_at").value(), "1700000000123");
  auto r = s.reconciled().value();
  EXPECT_EQ(r.at, 1'700'000'000'123.0);
  EXPECT_TRUE(r.complete);
  EXPECT_EQ(r.skipped, (std::vector<SkippedEntry>{{"", "BUSY"}, {"z.md", "TOO_LARGE"}}));
  ASSERT_TRUE(s.db().exec("UPDATE meta SET value='true' WHERE key='reconciled_complete'"));
  EXPECT_FALSE(s.reconciled().value().complete);

  ASSERT_TRUE(s.adopt_model("m"));
  ASSERT_TRUE(s.clear());
  auto cleared = s.reconciled().value();
  EXPECT_FALSE(cleared.at);
  EXPECT_TRUE(cleared.skipped.empty());
  EXPECT_FALSE(cleared.complete);
  EXPECT_EQ(s.count().value(), 0u);
  EXPECT_EQ(s.meta("model_gen").value(), "m");
  EXPECT_EQ(s.meta("analyzer_gen").value(), "1");
}

TEST(IndexStore, TimesAndGenerationsAsText) {
  EXPECT_EQ(store::format_ms(1'700'000'000'000.0), "1700000000000");
  EXPECT_EQ(store::format_ms(12.5), "12.5");
  EXPECT_EQ(store::parse_ms("1700000000000"), 1'700'000'000'000.0);
  EXPECT_EQ(store::parse_ms("x"), std::nullopt);
  EXPECT_EQ(store::parse_ms(""), std::nullopt);
  EXPECT_EQ(store::parse_generation("+1"), 1u);
  EXPECT_EQ(store::parse_generation("01"), 1u);
  EXPECT_EQ(store::parse_generation("-1"), 0u);
  EXPECT_EQ(store::parse_generation("4294967296"), 0u);
}

TEST(IndexStore, VectorBlobsAreLittleEndianFloats) {
  std::string blob = store::encode_vector({1.0f, -2.0f, 0.5f});
  EXPECT_EQ(blob, std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0\x00\x00\x00\x3F", 12));
  EXPECT_EQ(store::decode_vector(blob), (std::vector<float>{1.0f, -2.0f, 0.5f}));
}

std::vector<std::pair<std::int64_t, std::vector<float>>> vectors_for(IndexStore& s, float value) {
  std::vector<std::pair<std::int64_t, std::vector<float>>> out;
  auto todo = s.chunks_without_vector(1000);
  for (const auto& c : todo.value()) out.emplace_back(c.chunk, std::vector<float>{value, 0});
  return out;
}

TEST(IndexStore, VectorsBelongToOneModel) {
  testing::TempDir dir;
  auto s = *IndexStore::open(dir.path());
  index(s, "a.md", "# A\n\nfirst\n\n# B\n\nsecond\n");
  auto [_, chunks] = s.vector_progress().value();
  ASSERT_GT(chunks, 0u);

  EXPECT_EQ(s.store_vectors("m1", vectors_for(s, 1)).value(), 0u) << "no model adopted yet";
  ASSERT_TRUE(s.adopt_model("m1"));
  auto todo = s.chunks_without_vector(1).value();
  ASSERT_EQ(todo.size(), 1u);
  EXPECT_FALSE(todo[0].body.empty());
  EXPECT_EQ(s.store_vectors("m2", vectors_for(s, 1)).value(), 0u) << "not the adopted model";
  EXPECT_FALSE(s.embedded_at().value());
  EXPECT_EQ(s.store_vectors("m1", {{999999, {1, 0}}}).value(), 0u) << "a vanished chunk gets nothing";
  EXPECT_FALSE(s.embedded_at().value());
  EXPECT_EQ(s.store_vectors("m1", vectors_for(s, 1)).value(), chunks);
  EXPECT_EQ(s.vector_progress().value(), std::pair(chunks, chunks));
  EXPECT_EQ(s.vector_width().value(), 2u);
  EXPECT_TRUE(s.embedded_at().value());

  ASSERT_TRUE(s.adopt_model("m1"));
  EXPECT_EQ(s.vector_progress().value().first, chunks) << "same model: nothing changes";
  ASSERT_TRUE(s.adopt_model("m2"));
  EXPECT_EQ(s.vector_progress().value(), std::pair(0u, chunks));
  EXPECT_EQ(s.vector_width().value(), std::nullopt);
}

TEST(IndexStore, KeptVectorsSurviveARebuildOfUnchangedPassages) {
  testing::TempDir dir;
  auto s = *IndexStore::open(dir.path());
  index(s, "a.md", "# A\n\nfirst\n\n# B\n\nsecond\n");
  index(s, "b.md", "# C\n\nthird\n");
  ASSERT_TRUE(s.adopt_model("m1"));
  ASSERT_EQ(s.store_vectors("m1", vectors_for(s, 1)).value(), s.vector_progress().value().second);
  auto before = s.vector_progress().value();

  auto kept = s.kept_vectors().value();
  EXPECT_EQ(kept.model_gen, "m1");
  ASSERT_TRUE(s.clear());
  index(s, "a.md", "# A\n\nfirst\n\n# B\n\nsecond\n");
  index(s, "b.md", "# C\n\nchanged\n");
  EXPECT_EQ(s.restore_vectors(kept).value(), before.first - 1);
  EXPECT_EQ(s.vector_progress().value(), std::pair(before.first - 1, before.second));

  ASSERT_TRUE(s.adopt_model("m2"));
  EXPECT_EQ(s.restore_vectors(kept).value(), 0u) << "another model's vectors are not restored";
}

TEST(IndexStore, AdoptingTheSameModelDropsOnlyVectorsOfUnnormalisedPassages) {
  testing::TempDir dir;
  auto s = *IndexStore::open(dir.path());
  index(s, "nfc.md", "# 한글\n\nx\n");
  index(s, "nfd.md", "# \xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\n\ny\n");
  ASSERT_TRUE(s.adopt_model("m1"));
  ASSERT_TRUE(s.store_vectors("m1", vectors_for(s, 1)));
  auto all = s.vector_progress().value().first;
  ASSERT_TRUE(s.db().exec("DELETE FROM meta WHERE key='passage_form'"));
  ASSERT_TRUE(s.adopt_model("m1"));
  EXPECT_EQ(s.vector_progress().value().first, all - 1);
  EXPECT_EQ(s.meta("passage_form").value(), "nfc");
}

TEST(IndexStore, DeferredCheckpointRestoresTheSetting) {
  testing::TempDir dir;
  auto s = *IndexStore::open(dir.path());
  ASSERT_TRUE(s.db().query_integer("PRAGMA wal_autocheckpoint=1000"));
  {
    auto guard = s.defer_checkpoint();
    ASSERT_TRUE(guard);
    EXPECT_EQ(count(s, "PRAGMA wal_autocheckpoint"), 0);
  }
  EXPECT_EQ(count(s, "PRAGMA wal_autocheckpoint"), 1000);
}

// A keyword search's connection that closes last keeps the log and its
// shared-memory file, the log emptied after its last pages reached the file;
// a writer closing last still deletes both.
TEST(IndexStore, AReaderClosingLastKeepsTheLogEmptied) {
  testing::TempDir dir;
  auto size_of = [&](const char* name) -> std::optional<std::uintmax_t> {
    std::error_code ec;
    auto n = sfs::file_size(dir / name, ec);
    return ec ? std::nullopt : std::optional(n);
  };
  {
    auto reader = IndexStore::open(dir.path(), Mapping::unmapped);
    ASSERT_TRUE(reader) << reader.error();
    {
      auto writer = IndexStore::open(dir.path());
      ASSERT_TRUE(writer) << writer.error();
      index(*writer, "a.md", "# A\n\nalpha beta\n");
    }
    ASSERT_GT(size_of("search.sqlite-wal").value_or(0), 0u);  // the writer was not the last
    EXPECT_EQ(count(*reader, "SELECT count(*) FROM notes"), 1);
  }
  EXPECT_EQ(size_of("search.sqlite-wal"), 0u);
  EXPECT_TRUE(size_of("search.sqlite-shm"));

  auto again = IndexStore::open(dir.path());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(count(*again, "SELECT count(*) FROM notes"), 1);
  again = std::unexpected(vault::error("X", "closed"));
  EXPECT_FALSE(size_of("search.sqlite-wal"));
  EXPECT_FALSE(size_of("search.sqlite-shm"));
}

// The page cache a short-lived process asks for reaches the search
// connections opened afterwards, never a writer's.
TEST(IndexStore, SearchCacheSettingReachesOnlySearchConnections) {
  testing::TempDir dir;
  set_search_cache(512);
  auto reader = IndexStore::open(dir.path(), Mapping::unmapped);
  auto writer = IndexStore::open(dir.path());
  set_search_cache(16384);
  ASSERT_TRUE(reader) << reader.error();
  ASSERT_TRUE(writer) << writer.error();
  EXPECT_EQ(count(*reader, "PRAGMA cache_size"), -512);
  EXPECT_EQ(count(*writer, "PRAGMA cache_size"), -16384);
  auto later = IndexStore::open(dir.path(), Mapping::unmapped);
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(count(*later, "PRAGMA cache_size"), -16384);
}

// A store that keeps its chunks' notes answers every full-text list as the
// join with the chunks table does, also after another connection rewrote,
// added and removed notes (new chunk ids, gaps where old ones were).
TEST(IndexStore, KeptChunkNotesFollowOtherConnections) {
  testing::TempDir dir;
  auto reader = *IndexStore::open(dir.path());
  auto writer = *IndexStore::open(dir.path());
  reader.keep_chunk_notes();
  auto sections = [](std::string_view word, int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += "# 제목 " + std::to_string(i) + "\n\n" + std::string(word) + " 검색 문단\n\n";
    return text;
  };
  auto same_lists = [&](const char* when) {
    SCOPED_TRACE(when);
    auto snapshot = reader.reader().snapshot();
    ASSERT_TRUE(snapshot);
    IndexReader plain(reader.db());
    for (auto table : {FtsTable::morph, FtsTable::exact})
      for (std::string match : {"\"검색\"", "\"사과\" OR \"포도\""}) {
        auto kept = reader.reader().chunk_hits(table, match, std::nullopt);
        auto joined = plain.chunk_hits(table, match, std::nullopt);
        ASSERT_TRUE(kept && joined);
        ASSERT_EQ(kept->size(), joined->size()) << match;
        for (std::size_t i = 0; i < kept->size(); ++i) {
          EXPECT_EQ((*kept)[i].chunk, (*joined)[i].chunk);
          EXPECT_EQ((*kept)[i].note, (*joined)[i].note);
          EXPECT_EQ((*kept)[i].score, (*joined)[i].score);
        }
        auto kept_any = reader.reader().matching_chunks(table, match, std::nullopt);
        auto joined_any = plain.matching_chunks(table, match, std::nullopt);
        ASSERT_TRUE(kept_any && joined_any);
        ASSERT_EQ(kept_any->size(), joined_any->size()) << match;
        for (std::size_t i = 0; i < kept_any->size(); ++i)
          EXPECT_EQ(std::pair((*kept_any)[i].chunk, (*kept_any)[i].note),
                    std::pair((*joined_any)[i].chunk, (*joined_any)[i].note));
      }
  };
  index(writer, "a.md", sections("사과", 3));
  index(writer, "b.md", sections("포도", 2));
  index(writer, "c.md", sections("사과 포도", 4));
  same_lists("first read");
  same_lists("read again");
  index(writer, "a.md", sections("포도", 5));  // new chunk ids after c's
  {
    auto tx = writer.stage_removal("b.md");
    ASSERT_TRUE(tx);
    ASSERT_TRUE(tx->first.commit());
  }
  index(writer, "d.md", sections("사과", 1));
  same_lists("after another connection's changes");
  // Rows no chunk stands behind (none is ever written so) stay out as well.
  ASSERT_TRUE(writer.db().exec("INSERT INTO fts_morph(rowid, title, path, headings, body) VALUES (4, '', '', '', '검색'); "
                               "INSERT INTO fts_exact(rowid, title, path, body) VALUES (100000, '', '', '검색 사과')"));
  same_lists("rows without a chunk");
  same_lists("rows without a chunk, read again");
}

// Every answer of a reader's scored scans, as text so that a difference
// shows where it lies: chunk hits and kept lists, both tables, scoped or
// not.
std::vector<std::string> scan_answers(IndexReader& r) {
  std::vector<std::string> out;
  auto line = [](std::string head, const std::vector<ChunkHit>& hits) {
    for (const auto& h : hits)
      head += " " + std::to_string(h.chunk) + ":" + std::to_string(h.note) + ":" +
              std::to_string(std::bit_cast<std::uint64_t>(h.score));
    return head;
  };
  for (auto table : {FtsTable::morph, FtsTable::exact})
    for (std::optional<std::string> scope : {std::optional<std::string>(), std::optional<std::string>("n1")}) {
      const std::string where = std::string(table == FtsTable::morph ? "morph " : "exact ") + scope.value_or("*");
      // Phrases joined by OR alone, whose scans count their phrases' rows
      // themselves, and other expressions.
      for (std::string match : {"\"apple\"", "\"grape\" OR \"cherry\"", "\"apple\" NOT \"cherry\""}) {
        auto hits = r.chunk_hits(table, match, scope);
        EXPECT_TRUE(hits) << hits.error().message;
        out.push_back(line(where + " hits " + match, hits.value_or(std::vector<ChunkHit>{})));
      }
      // The lists a search asks of one scan: the whole expression, a form
      // unscored while few enough, the other form scored, the content.
      const std::uint32_t content = table == FtsTable::morph ? 0b1100u : 0b100u;
      for (std::string match : {"\"apple\" OR \"grape\"", "\"apple\" \"grape\""}) {
        auto kept = r.kept_scan(table, match, scope,
                                {{0, 2, ~0u, false, true}, {0, 1, ~0u, false, false}, {1, 2, ~0u, false, true},
                                 {0, 2, content, true, false}},
                                2);
        EXPECT_TRUE(kept) << kept.error().message;
        if (!kept || !*kept) {
          out.push_back(where + " kept " + match + ": none");
          continue;
        }
        for (const auto& list : **kept)
          out.push_back(line(where + " kept " + match + (list.scored ? " scored" : " unscored"), list.hits));
      }
    }
  return out;
}

// The same answers, line by line: the first line that differs is shown
// where it starts to (with the head that names the scan when that is near).
void expect_same(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    const std::string g = i < got.size() ? got[i] : "(no line)", w = i < want.size() ? want[i] : "(no line)";
    if (g == w) continue;
    const auto at = std::ranges::mismatch(g, w).in1 - g.begin();
    const auto from = static_cast<std::size_t>(std::max<std::ptrdiff_t>(at - 60, 0));
    ADD_FAILURE() << "line " << i << "\n got  ..." << g.substr(from, 160) << "\n want ..." << w.substr(from, 160);
    return;
  }
}

// A connection to search with, keeping its chunks' notes or not, and a
// crew of more connections to the same file.
struct Crewed {
  IndexStore main;
  std::vector<IndexStore> stores;
  std::vector<sql::Connection*> crew;

  Crewed(const sfs::path& dir, bool keep_notes, int size = 3) : main(*IndexStore::open(dir, Mapping::unmapped)) {
    if (keep_notes) main.keep_chunk_notes();
    for (int k = 0; k < size; ++k) stores.push_back(*IndexStore::open(dir, Mapping::unmapped));
    for (auto& s : stores) crew.push_back(&s.db());
  }
};

// A reader with a crew of connections to the same file splits its scored
// scans among them and answers as it does alone, joining the chunks table
// or through kept chunk notes, scoped or not. Every part reads the state
// the shared snapshot began at: what another connection rewrites, removes
// or adds afterwards (chunks in every part's stretch of ids, and after the
// last) changes no answer until a new snapshot begins.
TEST(IndexStore, ACrewSplitsTheScansAtTheSnapshotsState) {
  auto text = [](int i, const char* extra = "") {
    const char* words[] = {"apple", "grape", "apple grape cherry apple"};
    std::string t;
    for (int j = 0; j < 2 + i % 3; ++j) {
      t += "# 제목 " + std::to_string(i) + " " + std::to_string(j) + "\n\n" + words[(i + j) % 3] + " 검색 문단" + extra;
      for (int k = 0; k < (i * 7 + j) % 5; ++k) t += " 정리 cherry";
      t += "\n\n";
    }
    return t;
  };
  for (bool keep_notes : {false, true}) {
    SCOPED_TRACE(keep_notes ? "through kept chunk notes" : "joining the chunks table");
    testing::TempDir dir;
    auto writer = *IndexStore::open(dir.path());
    for (int i = 0; i < 36; ++i) index(writer, "n" + std::to_string(i) + ".md", text(i));
    Crewed c(dir.path(), keep_notes);
    const auto& crew = c.crew;
    IndexReader reader = c.main.reader();
    IndexReader alone(c.main.db());

    std::vector<std::string> before;
    {
      auto shared = reader.shared_snapshot(crew);
      ASSERT_TRUE(shared) << shared.error().message;
      ASSERT_EQ(shared->crew.size(), 3u);
      // Before any scan reads: the snapshot's state is fixed when it begins.
      index(writer, "n2.md", text(2, " grape grape"));  // early ids: new ones after the last
      {
        auto tx = writer.stage_removal("n13.md");
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->first.commit());
      }
      index(writer, "n22.md", text(22, " apple"));
      {
        auto tx = writer.stage_removal("n33.md");
        ASSERT_TRUE(tx);
        ASSERT_TRUE(tx->first.commit());
      }
      index(writer, "new.md", "# 새 노트\n\napple grape cherry\n");
      ASSERT_TRUE(alone.note_id("n13.md").value());
      ASSERT_FALSE(alone.note_id("new.md").value());
      before = scan_answers(alone);
      expect_same(scan_answers(reader), before);
      // Each of the crew ran a full-text scan of its own.
      for (auto* db : crew) {
        bool scanned = false;
        for (sqlite3_stmt* st = sqlite3_next_stmt(db->handle(), nullptr); st; st = sqlite3_next_stmt(db->handle(), st))
          scanned |= std::string_view(sqlite3_sql(st)).find("MATCH") != std::string_view::npos &&
                     sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0) > 0;
        EXPECT_TRUE(scanned);
      }
      index(writer, "n5.md", text(5, " cherry apple"));  // and after the scans began
      expect_same(scan_answers(reader), before);
    }
    {
      auto shared = reader.shared_snapshot(crew);
      ASSERT_TRUE(shared) << shared.error().message;
      ASSERT_EQ(shared->crew.size(), 3u);
      const auto now = scan_answers(alone);
      EXPECT_NE(now, before);
      expect_same(scan_answers(reader), now);
      const std::int64_t added = alone.note_id("new.md").value().value();
      auto hits = reader.chunk_hits(FtsTable::morph, "\"apple\"", std::nullopt);
      ASSERT_TRUE(hits);
      EXPECT_TRUE(std::ranges::any_of(*hits, [&](const ChunkHit& h) { return h.note == added; }));
    }
    // Inside a transaction of its own already, the reader begins none on
    // the crew (which would read a later state) and scans alone.
    {
      auto outer = sql::Transaction::begin(c.main.db());
      ASSERT_TRUE(outer);
      ASSERT_TRUE(alone.note_count(std::nullopt));  // its state is fixed from here
      index(writer, "later.md", "# 나중\n\napple apple grape\n");
      auto shared = reader.shared_snapshot(crew);
      ASSERT_TRUE(shared) << shared.error().message;
      EXPECT_TRUE(shared->crew.empty());
      for (auto* db : crew) EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
      const auto now = scan_answers(alone);
      expect_same(scan_answers(reader), now);
      EXPECT_FALSE(alone.note_id("later.md").value());
      for (auto* db : crew) EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
    }
  }
}

// Kept scans asked together, over their own shares of the crew at once,
// answer each as it is answered asked alone: both tables, scoped or not, a
// scan told another number of phrases than FTS5 sees (no answer), through
// kept chunk notes that miss a row of the trigram table only (that scan
// alone runs again), with no crew, a crew too small to share, or a larger
// one shared unevenly. The first failure in the scans' order is the answer.
TEST(IndexStore, KeptScansAskedTogetherAnswerAsAlone) {
  testing::TempDir dir;
  {
    auto writer = *IndexStore::open(dir.path());
    for (int i = 0; i < 30; ++i) {
      std::string text;
      for (int j = 0; j < 1 + i % 4; ++j)
        text += "# 절 " + std::to_string(j) + "\n\n" + (i % 3 ? "apple " : "grape ") + (j % 2 ? "cherry" : "문서") +
                (i % 5 == 0 ? " grape apple" : "") + "\n\n";
      index(writer, "n" + std::to_string(i) + ".md", text);
    }
    ASSERT_TRUE(writer.db().exec("INSERT INTO fts_exact(rowid, title, path, body) VALUES (100000, '', '', 'apple grape')"));
  }
  using Scan = IndexReader::KeptScan;
  const std::vector<PhraseList> lists{{0, 2, ~0u, false, true}, {0, 1, ~0u, false, false}, {1, 2, ~0u, true, false}};
  auto scan = [&](FtsTable table, std::string match, std::optional<std::string> scope = std::nullopt,
                  std::size_t phrases = 2) { return Scan{table, std::move(match), std::move(scope), lists, phrases}; };
  const Scan morph = scan(FtsTable::morph, "\"apple\" OR \"grape\""), exact = scan(FtsTable::exact, "\"apple\" OR \"grape\"");
  const std::vector<std::vector<Scan>> groups{
      {morph, exact},
      {exact, morph, scan(FtsTable::morph, "\"apple\" \"cherry\"", "n1"), scan(FtsTable::exact, "\"grape\" OR \"cherry\"", "n2"),
       scan(FtsTable::exact, "\"apple\" OR \"grape\"", std::nullopt, 3)},
  };
  auto text = [](const IndexReader::KeptLists& kept) {
    if (!kept) return std::string("none");
    std::string out;
    for (const auto& list : *kept) {
      out += list.scored ? "scored" : "unscored";
      for (const auto& h : list.hits)
        out += " " + std::to_string(h.chunk) + ":" + std::to_string(h.note) + ":" +
               std::to_string(std::bit_cast<std::uint64_t>(h.score));
      out += "\n";
    }
    return out;
  };
  for (int size : {0, 1, 3, 6})
    for (bool keep_notes : {false, true}) {
      SCOPED_TRACE("crew of " + std::to_string(size) + (keep_notes ? ", through kept chunk notes" : ""));
      Crewed c(dir.path(), keep_notes, size);
      IndexReader reader = c.main.reader();
      IndexReader alone(c.main.db());
      auto shared = reader.shared_snapshot(c.crew);
      ASSERT_TRUE(shared) << shared.error().message;
      ASSERT_EQ(shared->crew.size(), static_cast<std::size_t>(size));
      for (const auto& group : groups) {
        auto together = reader.kept_scans(group);
        ASSERT_TRUE(together) << together.error().message;
        ASSERT_EQ(together->size(), group.size());
        for (std::size_t i = 0; i < group.size(); ++i) {
          auto one = alone.kept_scan(group[i].table, group[i].match, group[i].scope, group[i].lists, group[i].phrases);
          ASSERT_TRUE(one) << one.error().message;
          EXPECT_EQ(text((*together)[i]), text(*one)) << "scan " << i << ": " << group[i].match;
        }
        if (&group != &groups.front() || size < 3 || keep_notes) continue;
        // The two tables each scanned on their own share of the crew: the
        // first share holds the reader's connection, and the larger share
        // goes to the first scan. (Through the notes, the trigram scan
        // misses and runs again over the whole crew.)
        const std::size_t first_share = (static_cast<std::size_t>(size) + 2) / 2 - 1;
        for (std::size_t k = 0; k < c.crew.size(); ++k) {
          std::string ran;
          for (sqlite3_stmt* st = sqlite3_next_stmt(c.crew[k]->handle(), nullptr); st;
               st = sqlite3_next_stmt(c.crew[k]->handle(), st))
            if (std::string_view(sqlite3_sql(st)).find("bm25_kept") != std::string_view::npos &&
                sqlite3_stmt_status(st, SQLITE_STMTSTATUS_RUN, 0) > 0)
              ran += std::string_view(sqlite3_sql(st)).find("fts_morph") != std::string_view::npos ? "morph" : "exact";
          EXPECT_EQ(ran, k < first_share ? "morph" : "exact") << "crew connection " << k;
        }
      }
      // A failing scan fails the call with its own error, the earlier one's
      // when two fail.
      const Scan no_column = scan(FtsTable::morph, "nosuchcolumn: apple"), cut = scan(FtsTable::exact, "\"apple\" OR");
      auto own_error = [&](const Scan& s) {
        auto r = alone.kept_scan(s.table, s.match, s.scope, s.lists, s.phrases);
        return r ? std::string("no error") : r.error().message;
      };
      ASSERT_NE(own_error(no_column), own_error(cut));
      for (const auto& [group, failing] : {std::pair{std::vector<Scan>{morph, cut}, cut},
                                           std::pair{std::vector<Scan>{no_column, cut}, no_column},
                                           std::pair{std::vector<Scan>{cut, no_column}, cut}}) {
        auto failed = reader.kept_scans(group);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message, own_error(failing));
      }
    }
}

// Over the cap of 5000 rows each part keeps only its own best: the crew
// still answers with the best of all, ties by chunk id, and each kept row
// with its own note, also when the rows a part passed over come last in
// its scan. Split in two, the first half's matches are more than the cap
// and its last ones the longest.
TEST(IndexStore, ACrewKeepsTheBestOfAllOverTheCap) {
  testing::TempDir dir;
  {
    auto writer = *IndexStore::open(dir.path());
    auto tx = writer.begin_staging();
    ASSERT_TRUE(tx);
    for (int i = 0, g = 0; i < 80; ++i) {
      std::string text;
      for (int j = 0; j < 130; ++j, ++g) {
        text += "# 절 " + std::to_string(j) + "\n\n";
        if (g < 5200) {
          text += "apple";
          for (int k = 0; k < g / 1000; ++k) text += " 정리";
          if (g % 50 == 0 && g < 4000) text += " grape";
        } else {
          text += g % 10 == 0 ? "apple cherry grape" : "문서";
        }
        text += "\n\n";
      }
      const std::string path = "n" + std::to_string(i) + ".md";
      PreparedNote n = note(path, text);
      ASSERT_TRUE(writer.write_note(path, n));
      ASSERT_TRUE(writer.relabel(path, Entry{"doc", "rev", n.hash}, Stamp{1, 2}));
    }
    ASSERT_TRUE(writer.settle_staged());
    ASSERT_TRUE(tx->commit());
    ASSERT_EQ(count(writer, "SELECT count(*) FROM chunks"), 10400);
  }
  for (bool keep_notes : {false, true}) {
    SCOPED_TRACE(keep_notes ? "through kept chunk notes" : "joining the chunks table");
    Crewed c(dir.path(), keep_notes, 1);
    IndexReader reader = c.main.reader();
    IndexReader alone(c.main.db());
    auto shared = reader.shared_snapshot(c.crew);
    ASSERT_TRUE(shared) << shared.error().message;
    ASSERT_EQ(shared->crew.size(), 1u);
    expect_same(scan_answers(reader), scan_answers(alone));
  }
}

TEST(IndexStore, ErrorMapping) {
  EXPECT_EQ(index_error(sql::Error{SQLITE_BUSY, "x"}),
            vault::error("BUSY", "검색 색인이 사용 중입니다. 다시 시도하세요."));
  EXPECT_EQ(index_error(sql::Error{SQLITE_LOCKED, "x"}).code, "BUSY");
  EXPECT_EQ(index_error(sql::Error{SQLITE_IOERR, "x"}),
            vault::error("INDEX_UNAVAILABLE", "검색 색인을 읽거나 쓰지 못했습니다. 색인은 원본에서 다시 만들 수 있습니다."));
  EXPECT_EQ(index_error(sql::Error{SQLITE_CORRUPT, "x"}), index_damaged());
  EXPECT_EQ(index_error(sql::Error{SQLITE_NOTADB, "x"}), index_damaged());
  EXPECT_EQ(index_damaged().code, "INDEX_UNAVAILABLE");
  EXPECT_EQ(index_error(sql::Error{SQLITE_FULL, "x"}), vault::disk_full());
  EXPECT_EQ(index_error(sql::Error{SQLITE_IOERR_WRITE, "x", ENOSPC}), vault::disk_full());
}

}  // namespace
}  // namespace knowledge_core::indexing
