// Keyword ranking over small indexed vaults, pinning the numbers that are
// easy to get wrong: the idf cut, the trigram factor, the phrase bonus, the
// tiers and the tie order.
#include "retrieval/ranking.h"

#include <gtest/gtest.h>

#include <set>

#include "indexing/index_store.h"
#include "retrieval/candidates.h"
#include "testing/temp.h"
#include "vault/maintenance/maintenance.h"
#include "vault/maintenance/reconcile.h"

namespace knowledge_core::retrieval {
namespace {

// Pins search behaviour with small fixed inputs: tier and score order, the early stop, candidate
// building, excerpts, sentence splitting and the JSON answer. The tests that need an index build
// an Indexed, whose constructor writes notes to a temporary vault, reconciles them and then opens
// the index store. Its rank and scored compile a query and run order over that store, naming notes
// by path because ids are handed out by the index. The later ranking tests hold order, which ranks
// the whole list, against order_settled and rank_filtered, which work towards a limit. The notes
// are short because word counts and text lengths decide the expected numbers.
struct Indexed {
  testing::TempVault tv;
  // Optional because the store can be opened only after the constructor body has reconciled the
  // notes. Declared after tv, it is destroyed first, so the store closes before its temporary
  // vault goes away.
  std::optional<indexing::IndexStore> store;

  explicit Indexed(const std::vector<std::pair<std::string, std::string>>& notes) {
    for (const auto& [path, text] : notes) tv.write(path, text);
    // The notes must be written before this pass and the store opened after it, or the queries
    // would find no rows. The check is EXPECT because gtest's ASSERT macros return from the
    // function, which a constructor does not allow.
    auto r = tv.vault().reconcile(false);
    EXPECT_TRUE(r) << r.error();
    store.emplace(*tv.vault().index_store());
  }

  std::string path_of(std::int64_t note) {
    return store->db().query_text("SELECT path FROM notes WHERE id=?1", note).value();
  }

  // (path, tier) in rank order.
  std::vector<std::pair<std::string, int>> rank(std::string_view query) {
    auto ranked = order(store->reader(), plan::compile(query), std::nullopt);
    EXPECT_TRUE(ranked) << ranked.error().message;
    std::vector<std::pair<std::string, int>> out;
    for (const auto& [note, s] : *ranked) out.emplace_back(path_of(note), s.tier);
    return out;
  }

  // Ranks the whole vault again and picks one note out by path. A path that is not ranked records
  // a test failure and gives back a default Scored, so callers check its chunks before reading
  // one.
  Scored scored(std::string_view query, std::string_view path) {
    auto ranked = order(store->reader(), plan::compile(query), std::nullopt);
    for (const auto& [note, s] : *ranked)
      if (path_of(note) == path) return s;
    ADD_FAILURE() << path << " not ranked";
    return {};
  }
};

using Order = std::vector<std::pair<std::string, int>>;
using Notes = std::vector<std::pair<std::string, std::string>>;

TEST(Ranking, IdfCutDropsNotesOfTheCommonWordOnly) {
  // "common" stands in 10 of the 11 notes and "zebra" in one. The query names both, yet a hit on
  // the frequent word alone must not keep a note, so just n00.md remains, although it lacks
  // "common".
  std::vector<std::pair<std::string, std::string>> notes = {{"n00.md", "zebra stripes\n"}};
  for (int i = 1; i <= 10; ++i) notes.push_back({"n" + std::to_string(i + 10) + ".md", "common words here\n"});
  Indexed ix(notes);
  auto got = ix.rank("zebra common");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, "n00.md");
}

TEST(Ranking, TrigramHitsCountHalf) {
  // a.md holds "zebra" as a whole word, while b.md holds it only inside "zebras", so b.md can be
  // reached only through the trigram side.
  Indexed ix(Notes{{"a.md", "zebra stripes\n"}, {"b.md", "zebras are animals\n"}});
  Scored b = ix.scored("zebra", "b.md");
  ASSERT_EQ(b.chunks.size(), 1u);
  auto [chunk, score] = *b.chunks.begin();
  // Reads the unhalved score for the same chunk with column weights 8, 4 and 1. The rowid
  // condition narrows the rows returned, not the statistics: bm25 still counts over the whole
  // table, so the two numbers are comparable. FTS5 makes better matches more negative, so halving
  // weakens a hit: -2 becomes -1.
  auto st = ix.store->db().prepare(
      "SELECT bm25(fts_exact, 8.0, 4.0, 1.0) FROM fts_exact WHERE fts_exact MATCH '(\"zebra\")' AND rowid=?1");
  ASSERT_TRUE(st->bind_all(chunk));
  ASSERT_TRUE(st->step().value());
  double raw = st->real(0);
  EXPECT_DOUBLE_EQ(score, 0.5 * raw);
  EXPECT_FALSE(b.content_chunks.empty()) << "a body match";
}

TEST(Ranking, PhraseAndCoverageTiersOnlyForShortQueries) {
  Indexed ix(Notes{{"p.md", "# Notes\n\nthe alpha beta test\n"},
              {"q.md", "# Notes\n\nalpha then much later beta\n"},
              {"r.md", "# Notes\n\nalpha only\n"}});
  // p.md has the two words side by side (tier 3), q.md has both but apart (tier 4). The comparison
  // is of the whole list, so it also proves that r.md, with one word of two, is left out.
  EXPECT_EQ(ix.rank("alpha beta"), (Order{{"p.md", 3}, {"q.md", 4}}));
  Scored p = ix.scored("alpha beta", "p.md");
  EXPECT_TRUE(p.phrase);
  // Lower scores are better. A plain bm25 value over three tiny notes comes nowhere near -100, so
  // reaching it shows that the phrase bonus was added to the chunk's score.
  EXPECT_LE(p.chunks.begin()->second, -100.0);

  // With four words neither tier applies: p.md has them side by side and in order, q.md in
  // reverse, and both are expected in tier 5 with no phrase flag.
  Indexed four(Notes{{"p.md", "alpha beta gamma delta\n"}, {"q.md", "delta gamma beta alpha\n"}});
  for (const auto& [path, tier] : four.rank("alpha beta gamma delta")) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tier, 5);
    EXPECT_FALSE(four.scored("alpha beta gamma delta", path).phrase);
  }
}

TEST(Ranking, StrongerEvidenceDecidesTheTier) {
  Indexed ix(Notes{{"회의록.md", "# 회의록\n\n지난주 내용\n"},
              {"plan/weekly-plan-notes.md", "# Weekly plan notes\n\nfor the team\n"},
              {"other.md", "the weekly plan is elsewhere\n"},
              {"config.md", "we load config.yaml at start\n"},
              {"myconfig.md", "we load myconfig.yaml at start\n"}});
  // The query equals both the file name without its extension and the heading, which gives tier 0,
  // the strongest.
  auto identity = ix.rank("회의록");
  ASSERT_FALSE(identity.empty());
  EXPECT_EQ(identity[0], (std::pair<std::string, int>{"회의록.md", 0}));

  // Here the query is only part of the first note's name and heading, so that note gets tier 2 and
  // not 0. It still goes ahead of other.md, where the words adjoin in the body alone.
  auto names = ix.rank("weekly plan");
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], (std::pair<std::string, int>{"plan/weekly-plan-notes.md", 2}));
  EXPECT_EQ(names[1], (std::pair<std::string, int>{"other.md", 3})) << "a phrase";

  auto ident = ix.rank("config.yaml");
  ASSERT_FALSE(ident.empty());
  EXPECT_EQ(ident[0], (std::pair<std::string, int>{"config.md", 1}));
  // "myconfig.yaml" contains "config.yaml" as a substring, so the note may be found by trigrams.
  // The loop accepts it being ranked or absent, and refuses only the tier of an exact identifier.
  for (const auto& [path, tier] : ident) {
    if (path == "myconfig.md") {
      EXPECT_NE(tier, 1) << "a longer identifier is not this one";
    }
  }
}

TEST(Ranking, EqualScoresOrderByNoteId) {
  // Identical text gives identical tiers and scores, leaving the note id as the one thing that can
  // order them. The expected list relies on ids being given out in path order.
  Indexed ix(Notes{{"a.md", "same words\n"}, {"b.md", "same words\n"}, {"c.md", "same words\n"}});
  EXPECT_EQ(ix.rank("words"), (Order{{"a.md", 5}, {"b.md", 5}, {"c.md", 5}}));
}

TEST(Ranking, HostileQueriesNeverReachSqlAsSyntax) {
  Indexed ix(Notes{{"a.md", "NEAR text with body and OR words \"quoted\" and * star\n"}});
  // Mixes FTS5 operators, column filters, prefix stars, unbalanced quotes and brackets with an SQL
  // statement. The entry with a NUL byte passes its length, 7, because a plain C string would end
  // at the NUL and test just "in".
  std::vector<std::string> queries = {"NEAR(", "*", "{body}:", "OR", "NOT", "AND OR NOT", "\"", "a\"b", "((((",
                                      "body:x", ":", "'", ";DROP TABLE notes;--", "^start", "-", "NEAR(a b, 3)",
                                      std::string("in\0side", 7), "{title path}: x", "x*", "\"\"\"\""};
  for (const auto& q : queries) {
    SCOPED_TRACE(q);
    ASSERT_TRUE(plan::validate(q));
    // The source check accepts each note, so a failure can come only from ranking. Success is all
    // that is asked; a query of punctuation may well find nothing.
    auto r = rank_filtered(ix.store->reader(), plan::compile(q), 10, std::nullopt,
                           [](const std::string&, const std::string&) { return SourceState{"verified", {}}; });
    EXPECT_TRUE(r) << r.error().message;
  }
  // Plain letters, so length alone is at fault. validate refuses the query from its text, without
  // an index.
  std::string long_query(513, 'x');
  EXPECT_EQ(plan::validate(long_query).error().code, "INVALID_REQUEST");
}

// A search taking `limit` notes stops its text checks early, yet its
// settled notes are the whole ranking's, and it answers as the whole ranking
// does, also when the source check drops the settled notes.
void expect_settles_as_whole(Indexed& ix, std::string_view query, std::size_t limit) {
  SCOPED_TRACE(query);
  auto db = ix.store->reader();
  auto plan = plan::compile(query);
  // The reference: the ranking with no limit, against which the early stop is measured.
  auto full = order(db, plan, std::nullopt).value();
  auto settled = order_settled(db, plan, std::nullopt, true, limit).value();
  ASSERT_LE(settled.ranked.size(), full.size());
  // Both bounds matter. Fewer settled notes than the limit could not fill the answer, and as many
  // as the full ranking would mean that the early stop never happened and the test proved nothing.
  EXPECT_GE(settled.settled, limit);
  EXPECT_LT(settled.settled, full.size()) << "the text checks stopped early";
  // Only the settled prefix is compared, since notes after it in settled.ranked are not yet in
  // their final order. Scores are compared exactly, not nearly: both ways must compute the same
  // number.
  for (std::size_t i = 0; i < settled.settled; ++i) {
    const auto& [note, s] = settled.ranked[i];
    SCOPED_TRACE(ix.path_of(note));
    EXPECT_EQ(note, full[i].first);
    EXPECT_EQ(s.tier, full[i].second.tier);
    EXPECT_EQ(s.score, full[i].second.score);
    EXPECT_EQ(s.chunks, full[i].second.chunks);
  }
  // The second set drops the three best notes, so a search that stopped early has to go on past
  // what it had settled. It reads full[0] to full[2], so the query must rank at least three notes.
  const std::vector<std::set<std::string>> dropped = {
      {}, {ix.path_of(full[0].first), ix.path_of(full[1].first), ix.path_of(full[2].first)}};
  for (const auto& drop : dropped) {
    SourceCheck check = [&](const std::string& path, const std::string&) {
      if (drop.contains(path)) return std::optional<SourceState>();
      return std::optional<SourceState>(SourceState{"verified", {}});
    };
    auto got = rank_filtered(db, plan, limit + 1, std::nullopt, check).value();
    // Handing offer the full ranking gives the answer a search would have without any early stop.
    // rank_filtered must match it in paths, evidence and the exact flag.
    auto want = offer(db, plan, full, limit + 1, check).value();
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].candidate.path, want[i].candidate.path);
      EXPECT_EQ(got[i].candidate.evidence, want[i].candidate.evidence);
      EXPECT_EQ(got[i].candidate.exact, want[i].candidate.exact);
    }
  }
}

TEST(Ranking, OneWordSearchStopsOnceItsLimitIsSettledYetAnswersAsTheWholeRanking) {
  // «검색» stands alone in some notes; «검색기» holds it only as a morpheme.
  Notes notes;
  // Notes 0, 3, 6 and 9 hold only «검색기», the other eight the word alone. Repeats run from 1 to 4
  // and the padding from 0 to 77 letters, so scores differ between notes. Note 5, for example, has
  // the word alone twice and 35 letters of padding.
  for (int i = 0; i < 12; ++i) {
    std::string body = "# 메모 " + std::to_string(i) + "\n\n";
    for (int k = 0; k <= i % 4; ++k) body += i % 3 == 0 ? "검색기를 고쳤다. " : "오늘 검색 이야기. ";
    body += std::string(static_cast<std::size_t>(i) * 7, 'x') + "\n";
    notes.push_back({"m" + std::to_string(i) + ".md", body});
  }
  Indexed ix(notes);
  auto settled = order_settled(ix.store->reader(), plan::compile("검색"), std::nullopt, true, 2).value();
  for (std::size_t i = 0; i < settled.settled; ++i) EXPECT_EQ(settled.ranked[i].second.tier, 1);
  expect_settles_as_whole(ix, "검색", 2);
}

TEST(Ranking, LoneIdentifierSearchStopsOnceItsLimitIsSettledYetAnswersAsTheWholeRanking) {
  // Every note is a trigram hit of «parse_tree.cpp»; a third hold it only
  // inside a longer identifier, and the note the query names holds it once,
  // far down, so the walk stops before reaching its best chunk.
  Notes notes;
  // Notes whose number divides by 3, 14 of the 40, hold the longer identifier. Repeats and padding
  // vary by section too: note 6, section 1 has (6 + 1) % 4 + 1 = 4 repeats and 6 * 11 + 5 = 71
  // letters of padding.
  for (int i = 0; i < 40; ++i) {
    std::string body = "# 메모 " + std::to_string(i) + "\n\n";
    for (int section = 0; section < 3; ++section) {
      body += "## 절 " + std::to_string(section) + "\n\n";
      for (int k = 0; k <= (i + section) % 4; ++k) body += i % 3 == 0 ? "myparse_tree.cpp 고침. " : "parse_tree.cpp 고침. ";
      body += std::string(static_cast<std::size_t>(i * 11 + section * 5), 'y') + "\n\n";
    }
    notes.push_back({"m" + std::to_string(i) + ".md", body});
  }
  // The heading does not match the query, so the file name must lift this note to tier 0, however
  // weak its one late mention is.
  notes.push_back({"parse_tree.cpp.md", "# 파서\n\n" + std::string(900, 'z') + " parse_tree.cpp\n"});
  Indexed ix(notes);
  auto full = order(ix.store->reader(), plan::compile("parse_tree.cpp"), std::nullopt).value();
  ASSERT_FALSE(full.empty());
  EXPECT_EQ(ix.path_of(full.front().first), "parse_tree.cpp.md");
  EXPECT_EQ(full.front().second.tier, 0);
  expect_settles_as_whole(ix, "parse_tree.cpp", 2);
}

TEST(Candidates, OfferSkipsDroppedNotesAndGathersEvidence) {
  std::vector<std::pair<std::string, std::string>> notes;
  for (int i = 0; i < 8; ++i)
    notes.push_back({"n" + std::to_string(i) + ".md", "# Note " + std::to_string(i) + "\n\nkeyword " +
                                                          std::string(static_cast<std::size_t>(i), 'x') + "\n"});
  Indexed ix(notes);
  auto plan = plan::compile("keyword");
  auto ranked = order(ix.store->reader(), plan, std::nullopt).value();
  // Eight ranked, two dropped and five wanted leaves one note over, so the test covers both the
  // skipping and the limit.
  ASSERT_EQ(ranked.size(), 8u);
  std::string first = ix.path_of(ranked[0].first), second = ix.path_of(ranked[1].first);
  auto offered = offer(ix.store->reader(), plan, ranked, 5, [&](const std::string& path, const std::string&) {
    if (path == first || path == second) return std::optional<SourceState>();
    return std::optional<SourceState>(SourceState{"verified", SourceSize{1, 2, 3}});
  });
  ASSERT_TRUE(offered);
  ASSERT_EQ(offered->size(), 5u);
  // Dropped notes must not use up places: offered note i is ranked note i + 2, and the order is
  // otherwise kept.
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*offered)[i].candidate.path, ix.path_of(ranked[i + 2].first));
  const Candidate& c = (*offered)[0].candidate;
  ASSERT_EQ(c.evidence.size(), 1u);
  // A chunk id is the revision, a colon and the chunk's ordinal, here 0 for the first. The search
  // service reads the ordinal back out of this form.
  EXPECT_EQ(c.evidence[0].chunk_id, c.revision + ":0");
  EXPECT_NE(c.evidence[0].excerpt.find("keyword"), std::string::npos);
  EXPECT_TRUE(c.keyword);
  EXPECT_FALSE(c.matches.empty());
}

TEST(Candidates, NoteFoundOnlyByItsIdentityKeyGetsItsFirstChunk) {
  std::string body(300, 'z');
  // The query equals the heading, and the file name differs from it by a hyphen. The 300 letters
  // of body hold neither word, so tier 0 comes from the note's identity.
  Indexed ix(Notes{{"unique-title.md", "# unique title\n\n" + body + "\n"}});
  auto plan = plan::compile("unique title");
  auto ranked = order(ix.store->reader(), plan, std::nullopt).value();
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(ranked[0].second.tier, 0);
}

TEST(ExcerptWindow, WindowAndMarks) {
  // The match starts at character 100 and the window 40 before it. Its 160 characters are 40 of
  // "a", the 3 of "key" and 117 of "b", with an ellipsis at both ends for the text cut off.
  std::string text = std::string(100, 'a') + "key" + std::string(200, 'b');
  auto segs = excerpt(text, {"key"});
  ASSERT_GE(segs.size(), 4u);
  EXPECT_EQ(segs.front(), (ExcerptSegment{"…", false}));
  EXPECT_EQ(segs[1].text, std::string(40, 'a'));
  EXPECT_EQ(segs[2], (ExcerptSegment{"key", true}));
  EXPECT_EQ(segs.back(), (ExcerptSegment{"…", false}));
  std::size_t chars = 0;
  // Skips the two ellipses. size() counts bytes, which equals characters here because the text
  // between them is ASCII.
  for (std::size_t i = 1; i + 1 < segs.size(); ++i) chars += segs[i].text.size();
  EXPECT_EQ(chars, 160u);

  // Both words match at the start. The longer one wins and the shorter leaves no mark inside it,
  // so there is one marked segment and the rest.
  auto nested = excerpt("검색어 사전", {"검색어", "검색"});
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0], (ExcerptSegment{"검색어", true}));
  EXPECT_EQ(excerpt("A  \n B", {}), (std::vector<ExcerptSegment>{{"A B", false}}));
  EXPECT_TRUE(excerpt("", {"x"}).empty());
  // A lower-case search word finds text in another case, and the segment keeps the text's own
  // spelling.
  auto upper = excerpt("Hello World", {"world"});
  ASSERT_EQ(upper.size(), 2u);
  EXPECT_EQ(upper[1], (ExcerptSegment{"World", true}));
}

TEST(Sentences, SplitAndClean) {
  EXPECT_EQ(sentences("첫 문장입니다. 둘째 문장입니다!", 10),
            (std::vector<std::string>{"첫 문장입니다.", "둘째 문장입니다!"}));
  // A full stop inside a number does not end a sentence, so "1.2" stays whole.
  EXPECT_EQ(sentences("버전 1.2 릴리스 노트입니다", 10), (std::vector<std::string>{"버전 1.2 릴리스 노트입니다"}));
  EXPECT_TRUE(sentences("짧다. 짧다.", 10).empty());
  std::string many;
  for (int i = 0; i < 40; ++i) many += "sentence number " + std::to_string(i) + ". ";
  EXPECT_EQ(sentences(many, 32).size(), 32u);
  // Runs of spaces shrink to one and the ends are trimmed before the length is judged: this gives
  // 8 characters and passes, while the next line's 7 do not.
  EXPECT_EQ(sentence::clean("  ab   cd   ef  "), "ab cd ef");
  EXPECT_EQ(sentence::clean("a b c d"), std::nullopt) << "7 characters";
  // 11 characters long, so it is refused for holding nothing but punctuation, not for its length.
  EXPECT_EQ(sentence::clean("!!! ??? ..."), std::nullopt);
}

TEST(Results, JsonForms) {
  SearchResponse r;
  r.index_state = "ready";
  r.semantic_state = "unavailable";
  // serialize writes the fields in a fixed order with "hits" first, and unset values appear as
  // null instead of being left out.
  EXPECT_EQ(r.serialize(),
            R"({"hits":[],"requestedMode":"keyword","effectiveMode":"keyword","indexState":"ready",)"
            R"("semanticState":"unavailable","semanticFallback":null,"lastReconciledAt":null,"modelGeneration":null,)"
            R"("freshness":{"requested":"fast","scope":"vault","completed":false,"checkedAt":null},"warnings":[]})");
  // The same response as a JSON value comes out with its keys sorted. rfind with position 0 tests
  // just the start of the text.
  EXPECT_EQ(json::dump(r.to_value()).rfind(R"({"effectiveMode":"keyword","freshness":{"checkedAt":null,)", 0), 0u);
  SearchHit h;
  h.match_kinds = {"exact", "keyword"};
  auto j = to_json(h);
  EXPECT_EQ(j["size"], nullptr);
  EXPECT_EQ(json::dump(j["matchKinds"]), R"(["exact","keyword"])");
}

}  // namespace
}  // namespace knowledge_core::retrieval
