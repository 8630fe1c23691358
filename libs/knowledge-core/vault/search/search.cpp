// The vault search service.
#include "vault/search/search.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <set>

#include "embedding/passage.h"
#include "indexing/index_store.h"
#include "indexing/store_pool.h"
#include "platform/fs.h"
#include "retrieval/fusion.h"
#include "text/unicode.h"
#include "vault/maintenance/index_status.h"
#include "vault/maintenance/maintenance.h"
#include "vault/store/vault.h"

namespace knowledge_core {

namespace {

using indexing::index_error;
using retrieval::ChunkMatch;

// Answers a search over one vault by keywords, by meaning or by both. search_ranked runs
// search_ranked_once and, if the index proves damaged, rebuilds it and tries once more. One run
// checks the request, syncs if asked, leases index connections, opens a snapshot, ranks, compares
// candidates with their files and turns them into hits. The SearchResponse travels by reference
// through the helpers, which add warnings, modes and states. Where meaning is unavailable, a
// hybrid search falls back to keywords and a semantic one fails. VectorCache keeps one vault's
// vectors between searches.
constexpr std::uint32_t kDefaultLimit = 5;
constexpr std::uint32_t kMaxLimit = 50;
// Together with kSentences this bounds the extra embedding work: 3 hits of up to 32 sentences
// each, or 96 sentences for a search.
constexpr std::size_t kSentenceHits = 3;
constexpr std::size_t kSentences = 32;

// No limit gives 5; a given one is forced into 1 to 50, so 0 becomes 1 and 200 becomes 50 without
// an error.
std::uint32_t effective_limit(const std::optional<std::uint32_t>& limit) {
  if (!limit) return kDefaultLimit;
  return std::clamp<std::uint32_t>(*limit, 1, kMaxLimit);
}

// The switch has no default, so a compiler can warn when a new enumerator lacks its text. The
// return after it serves a value outside the enumeration.
std::string_view fallback_warning(SemanticFallback f) {
  switch (f) {
    case SemanticFallback::model_unavailable:
      return "로컬 임베딩 모델을 사용할 수 없어 키워드로만 찾았습니다.";
    case SemanticFallback::generation_mismatch:
      return "임베딩 모델이 바뀌어 재색인이 필요합니다. 키워드로만 찾았습니다.";
    case SemanticFallback::index_pending:
      return "임베딩이 아직 준비되지 않아 키워드로만 찾았습니다.";
    case SemanticFallback::index_empty:
      return "의미 검색할 문서가 색인에 없어 키워드로만 찾았습니다.";
    case SemanticFallback::inference_failed:
      return "의미 검색 실행에 실패해 키워드로만 찾았습니다.";
  }
  return "";
}

// The shared pointer keeps this search's vector set alive even if the cache drops or replaces it
// meanwhile.
struct Meaning {
  std::vector<float> vector;
  std::shared_ptr<const retrieval::VectorSet> set;
};

Result<std::variant<Meaning, SemanticFallback>> meaning(const std::string& vault_id, indexing::IndexStore& store,
                                                        const std::string& text, const MeaningSource& source) {
  using Out = std::variant<Meaning, SemanticFallback>;
  // There are three outcomes: a Meaning, a fallback reason for a known lack, or an error. The
  // lacks are tested first, from counts and metadata, before vectors are loaded or the model is
  // run.
  if (!source.embedder || !source.cache) return Out(SemanticFallback::model_unavailable);
  auto [vectors, chunks] = KC_TRY_MAP(store.vector_progress(), index_error);
  auto model = KC_TRY_MAP(store.meta("model_gen"), index_error);
  // Tested before the model and vector checks, since an index without chunks also has no vectors
  // and would otherwise be reported as pending.
  if (chunks == 0) return Out(SemanticFallback::index_empty);
  if (!model) return Out(SemanticFallback::index_pending);
  // Vectors from different model generations cannot be compared, so stored ones are useless until
  // the notes are embedded again.
  if (*model != source.embedder->generation()) return Out(SemanticFallback::generation_mismatch);
  // Only a complete absence of vectors counts as pending. With 10 of 500 chunks embedded the
  // search goes on with those 10.
  if (vectors == 0) return Out(SemanticFallback::index_pending);
  auto set = KC_TRY(source.cache->current(vault_id, store.reader(), source.embedder->dimensions()));
  auto embedded = KC_TRY(source.embedder->embed({text}, /*is_query=*/true));
  // One text went in, so one vector must come out; the count is checked before embedded[0] is
  // read.
  if (embedded.size() != 1)
    return std::unexpected(vault::error(code::semantic_unavailable, "질의 임베딩 결과 개수가 올바르지 않습니다."));
  // Ranking by dot product needs a query vector of the right dimension and unit length. Failing
  // here gives semantic_unavailable, which a hybrid search can turn into a keyword answer.
  if (!embedding::valid_unit_vector(embedded[0], source.embedder->dimensions()))
    return std::unexpected(vault::error(code::semantic_unavailable, "질의 임베딩의 차원 또는 값이 올바르지 않습니다."));
  return Out(Meaning{std::move(embedded[0]), std::move(set)});
}

SourceSize size_of(std::string_view bytes) {
  // Counts lines from 1 and ignores a newline that ends the text: "a\nb\n" has 2 lines, 4
  // characters and 4 bytes. Empty text has 1 line and 0 of the others.
  std::uint32_t lines = 1;
  for (std::size_t i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\n' && i + 1 < bytes.size()) ++lines;
  return SourceSize{lines, static_cast<std::uint32_t>(text::count_chars(bytes)), static_cast<std::uint32_t>(bytes.size())};
}


// The order is fixed, and pick_sentences_by_meaning depends on the exact content: a list of just
// "semantic" marks a hit found by meaning alone.
std::vector<std::string> match_kinds(const retrieval::Candidate& c) {
  std::vector<std::string> kinds;
  if (c.exact) kinds.push_back("exact");
  if (c.phrase) kinds.push_back("phrase");
  if (c.keyword) kinds.push_back("keyword");
  if (c.semantic) kinds.push_back("semantic");
  return kinds;
}

// Reads the number after the last colon, so "rev:12" gives 12, and text without a colon is read
// whole. "rev:", "rev:1x" and a number too large for 64 bits give nullopt.
std::optional<std::int64_t> trailing_ordinal(std::string_view chunk_id) {
  std::size_t colon = chunk_id.rfind(':');
  std::string_view digits = chunk_id.substr(colon == std::string_view::npos ? 0 : colon + 1);
  // from_chars does not accept a leading plus, so one is taken off first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return v;
}


// The folder a request searches as a path prefix ("<folder>/"), in its
// on-disk spelling; nullopt for the whole vault.
Result<std::optional<std::string>> search_scope(const Vault& v, const std::optional<std::string>& requested) {
  std::optional<std::string> scope;
  if (!requested) return scope;
  std::string folder = *requested;
  // Takes off one trailing slash: "notes/" becomes "notes". A lone "/" is left as it is, so that
  // validation sees it and it does not turn into the empty path, which means the whole vault.
  if (folder.size() >= 2 && folder.back() == '/') folder.pop_back();
  KC_TRY(vault::validate_relative(folder, /*empty_allowed=*/true));
  fs::path resolved = KC_TRY(v.path(folder, false));
  auto meta = platform::metadata(resolved, true);
  if (!meta || !meta->is_directory())
    return std::unexpected(vault::error(code::invalid_path, "검색 범위에는 폴더를 지정하세요."));
  std::string spelling = KC_TRY(v.spelled(folder, false));
  // The slash keeps the prefix to one folder: "plan/" does not match "planner/a.md", as "plan"
  // would. An empty spelling is the vault root and leaves the scope unset.
  if (!spelling.empty()) scope = spelling + "/";
  return scope;
}

// The response begun: its modes and freshness, after an incremental pass
// when the request asks for one. A pass kept out by another is a warning.
Result<SearchResponse> answer_freshness(const Vault& v, const SearchRequest& request) {
  SearchResponse response;
  response.requested_mode = request.mode;
  response.effective_mode = request.mode;
  response.freshness.requested = request.sync ? "sync" : "fast";
  if (request.sync) {
    auto report = v.reconcile_reporting(false, nullptr);
    if (report) {
      // completed takes the report's own word, so a pass that ran but did not finish its work is
      // not shown as complete.
      response.freshness.completed = report->complete;
    } else if (report.error().code == code::busy) {
      response.warnings.push_back("다른 작업이 색인 중이어서 현재 색인으로 답했습니다.");
    } else {
      return std::unexpected(report.error());
    }
  }
  return response;
}

// The query's vector and the vault's vector set, or nullopt when meaning
// is unavailable and the search falls back to keywords (a warning says why;
// the "semantic" mode fails instead).
Result<std::optional<Meaning>> meaning_or_fallback(const std::string& vault_id, indexing::IndexStore& store,
                                                   const SearchRequest& request, const MeaningSource& source,
                                                   SearchResponse& response) {
  auto m = meaning(vault_id, store, retrieval::plan::question(request.question, request.query), source);
  std::optional<SemanticFallback> fallback;
  if (m) {
    // Moves the result out, so m must not be read again on this path.
    if (auto* got = std::get_if<Meaning>(&*m)) return std::optional<Meaning>(std::move(*got));
    fallback = std::get<SemanticFallback>(*m);
  } else if (m.error().code == code::semantic_unavailable && request.mode == SearchMode::hybrid) {
    response.warnings.push_back(m.error().message);
    fallback = SemanticFallback::inference_failed;
  } else {
    // Errors other than a failed hybrid inference are passed on unchanged. search_ranked needs to
    // see an index error as it is to decide on a rebuild.
    return std::unexpected(m.error());
  }
  // Reached only with a fallback reason set. A purely semantic request has no keyword side to fall
  // back on, so it ends in an error.
  if (request.mode == SearchMode::semantic)
    return std::unexpected(vault::error(
        code::semantic_unavailable,
        "의미 검색에 필요한 로컬 임베딩이 아직 준비되지 않았습니다. 키워드 검색을 사용하세요."));
  response.warnings.emplace_back(fallback_warning(*fallback));
  response.semantic_fallback = fallback;
  // After this the caller ranks by keywords, and the response shows both the mode asked for and
  // the one used. A failed inference leaves two warnings, the embedder's message and the general
  // one.
  response.effective_mode = SearchMode::keyword;
  return std::optional<Meaning>();
}

// Each candidate checked against its file as it is now: a note gone drops
// out, one not readable for permission drops out and is counted.
retrieval::SourceCheck source_check(const Vault& v, std::size_t& not_permitted) {
  // The check holds references to the vault and to the caller's counter, so it must not outlive
  // either.
  return [&v, &not_permitted](const std::string& note_path,
                              const std::string& hash) -> std::optional<retrieval::SourceState> {
    auto bytes = v.note_bytes(note_path);
    if (!bytes) {
      const std::string& c = bytes.error().code;
      if (code::note_gone(c)) return std::nullopt;
      if (c == code::permission_denied) {
        ++not_permitted;
        return std::nullopt;
      }
      // Any other read failure says nothing about whether the note still exists, so the hit stays,
      // marked "unverified" and without a size.
      return retrieval::SourceState{"unverified", std::nullopt};
    }
    if (!*bytes) return std::nullopt;
    // The stored hash belongs to the text that was indexed. If the file has changed since, the hit
    // is kept as "stale", and its size describes the file as it is now.
    return retrieval::SourceState{vault::digest(**bytes) == hash ? "verified" : "stale", size_of(**bytes)};
  };
}

// The chunks nearest the query in each offered note, interleaved with the
// note's own matches (each ordinal once).
Result<void> add_matches_by_meaning(indexing::IndexReader index, const Meaning& found,
                                    std::vector<retrieval::Offered>& offered) {
  std::map<std::string, std::int64_t> note_ids;
  std::set<std::int64_t> notes;
  for (const auto& o : offered) {
    auto id = KC_TRY_MAP(index.note_id(o.candidate.path), index_error);
    if (!id) continue;
    note_ids[o.candidate.path] = *id;
    notes.insert(*id);
  }
  // One call covers the offered notes together, so the vector set need not be searched once per
  // note.
  auto by_meaning = found.set->context_chunks(found.vector, notes);
  for (auto& o : offered) {
    auto it = note_ids.find(o.candidate.path);
    if (it == note_ids.end()) continue;
    std::vector<ChunkMatch> extra;
    if (auto chunks = by_meaning.find(it->second); chunks != by_meaning.end()) {
      for (auto chunk : chunks->second) {
        auto m = KC_TRY_MAP(retrieval::read_chunk(index, chunk), index_error);
        if (!m) continue;
        m->semantic = true;
        extra.push_back(std::move(*m));
      }
    }
    std::vector<ChunkMatch> merged;
    std::set<std::int64_t> ordinals;
    auto& own = o.candidate.matches;
    // Takes turns, own match first, and keeps the first copy of an ordinal. With own 0, 3 and
    // extra 3, 5 the result is 0, 3, 5, where 3 is the copy found by meaning because it came up a
    // turn earlier.
    for (std::size_t i = 0; i < std::max(own.size(), extra.size()); ++i) {
      if (i < own.size() && ordinals.insert(own[i].ordinal).second) merged.push_back(own[i]);
      if (i < extra.size() && ordinals.insert(extra[i].ordinal).second) merged.push_back(extra[i]);
    }
    own = std::move(merged);
  }
  return {};
}

// The offered candidates as the response's hits; per hit, its stored hash
// and chunk matches.
RankedMatches take_hits(const std::string& vault_id, std::vector<retrieval::Offered>& offered,
                        SearchResponse& response) {
  // Adds one entry per hit in the same order, so ranked[i] belongs to response.hits[i]. Evidence
  // and matches are moved out, which leaves the offered candidates spent.
  RankedMatches ranked;
  for (auto& o : offered) {
    SearchHit hit;
    hit.vault_id = vault_id;
    hit.document_id = o.candidate.document_id;
    hit.revision = o.candidate.revision;
    hit.relative_path = o.candidate.path;
    hit.title = o.candidate.title;
    hit.evidence = std::move(o.candidate.evidence);
    hit.match_kinds = match_kinds(o.candidate);
    hit.source_state = o.source.state;
    hit.size = o.source.size;
    ranked.emplace_back(o.candidate.hash, std::move(o.candidate.matches));
    response.hits.push_back(std::move(hit));
  }
  return ranked;
}

// For the first few hits found by meaning alone, the excerpt moves to the
// sentence of the evidence chunk nearest the query.
Result<void> pick_sentences_by_meaning(indexing::IndexReader index, TextEmbedder& embedder, const Meaning& found,
                                       SearchResponse& response) {
  // Counts only hits whose excerpt was replaced; those skipped below do not use up the allowance.
  std::size_t given = 0;
  for (auto& hit : response.hits) {
    if (given >= kSentenceHits) break;
    // A hit that also matched by words already has an excerpt around them, so just the purely
    // semantic ones need a better sentence.
    if (hit.match_kinds != std::vector<std::string>{"semantic"} || hit.evidence.empty()) continue;
    auto ordinal = trailing_ordinal(hit.evidence.front().chunk_id);
    if (!ordinal) continue;
    auto found_body = KC_TRY_MAP(index.chunk_body_at(hit.relative_path, *ordinal), index_error);
    if (!found_body) continue;
    const std::string& body = *found_body;
    auto pieces = retrieval::sentences(body, kSentences);
    // With fewer than two sentences there is nothing to choose between, and the model is not run.
    if (pieces.size() < 2) continue;
    auto vectors = embedder.embed(pieces, /*is_query=*/false);
    // The excerpt is an improvement and not the answer itself, so a failure costs a warning. The
    // loop stops there instead of trying the same embedder on the next hit.
    if (!vectors) {
      response.warnings.push_back("의미 근거의 문장을 고르지 못했습니다: " + vectors.error().message);
      break;
    }
    std::optional<std::size_t> best;
    float best_score = 0;
    for (std::size_t i = 0; i < vectors->size() && i < pieces.size(); ++i) {
      const auto& v = (*vectors)[i];
      float dot = 0;
      for (std::size_t d = 0; d < std::min(v.size(), found.vector.size()); ++d) dot += v[d] * found.vector[d];
      // On equal scores the later sentence wins: 0.4, 0.7, 0.7 picks the third. strong_order also
      // gives a NaN a definite place, where a plain comparison would be false either way.
      if (!best || std::strong_order(dot, best_score) >= 0) {
        best = i;
        best_score = dot;
      }
    }
    if (!best) continue;
    auto& evidence = hit.evidence.front();
    // The sentence is lower-cased because excerpt matches lower-case words against the text, while
    // the marked segment keeps the body's spelling.
    evidence.segments = retrieval::excerpt(body, {text::lowercase(pieces[*best])});
    evidence.excerpt.clear();
    // Rebuilt from the segments so that the plain excerpt and the marked one never disagree.
    for (const auto& s : evidence.segments) evidence.excerpt += s.text;
    ++given;
  }
  return {};
}

// The keyword and meaning sides' states; a state database held by a save
// leaves the keyword side "partial" with a warning.
Result<void> add_index_state(const Vault& v, indexing::IndexStore& store, SearchResponse& response) {
  auto status = keyword_status(v, store);
  if (status) {
    response.index_state = status->state;
    response.last_reconciled_at = status->last_reconciled_at;
    // The fast path checks nothing itself, so the time shown as checked is that of the last
    // reconcile.
    response.freshness.checked_at = status->last_reconciled_at;
  } else if (status.error().code == code::busy) {
    response.warnings.push_back("저장 중이어서 색인 상태를 확인하지 못했습니다.");
    response.index_state = "partial";
  } else {
    return std::unexpected(status.error());
  }
  // Unlike the keyword side, a failure here is not softened into a warning; it fails the search.
  auto semantic = KC_TRY(semantic_status(store));
  response.model_generation = std::move(semantic.model_generation);
  response.semantic_state = std::move(semantic.state);
  return {};
}

}  // namespace

Result<std::shared_ptr<const retrieval::VectorSet>> VectorCache::current(const std::string& vault_id,
                                                                         indexing::IndexReader index,
                                                                         std::size_t dimensions) {
  // Held through the load as well, so searches arriving together wait for one load instead of each
  // reading the vectors.
  std::lock_guard g(mu_);
  if (set_ && vault_id_ == vault_id) {
    auto stamp = retrieval::VectorSet::stamp(index);
    // The stamp tells whether the index still holds the vectors that were loaded. If it cannot be
    // read, the set is treated as outdated and loaded again.
    if (stamp && *stamp == set_->current_stamp()) return set_;
  }
  // Emptied before loading, so a failed load leaves no old set behind, and the old memory can go
  // first unless a running search still holds it. There is one slot: searching vaults A, B, A
  // loads three times.
  set_.reset();
  vault_id_.clear();
  auto loaded = KC_TRY_MAP(retrieval::VectorSet::load(index, dimensions), index_error);
  set_ = std::make_shared<const retrieval::VectorSet>(std::move(loaded));
  vault_id_ = vault_id;
  return set_;
}

// Searches that already hold the set keep it through their shared pointer; only later ones load
// again.
void VectorCache::clear() {
  std::lock_guard g(mu_);
  set_.reset();
  vault_id_.clear();
}

Result<SearchResponse> Vault::search_with(const SearchRequest& request, const MeaningSource& source) const {
  // The outlier filter is on only when the request carries no separate question. The ranked
  // matches are not asked for and are dropped.
  auto [response, _] = KC_TRY(search_ranked(request, source, /*outlier_filter=*/!request.question, false));
  return response;
}

Result<std::pair<SearchResponse, RankedMatches>> Vault::search_ranked(const SearchRequest& request,
                                                                      const MeaningSource& source,
                                                                      bool outlier_filter, bool ranked_wanted) const {
  auto found = search_ranked_once(request, source, outlier_filter, ranked_wanted);
  if (found) return found;
  // A connection that met a fault of the index is not kept for the next search.
  if (found.error().code == code::index_unavailable) forget_index_connections();
  // Compares the whole error, not just its code: other index faults come back as they are and do
  // not cost a rebuild.
  if (found.error() != indexing::index_damaged()) return found;
  // A damaged page: the file goes aside, a pass builds a new one from the
  // notes, and the search runs once more on it.
  {
    auto held = KC_TRY(reconcile_lock());
    if (!held) return found;  // a pass is running; it heals the index itself
    // Pooled connections go before the file is moved, or a later search could be handed one still
    // open on the damaged file. The block ends here so that the lock is released before the new
    // pass starts.
    forget_index_connections();
    KC_TRY(indexing::IndexStore::set_aside(index_dir()));
  }
  KC_TRY(reconcile(false));
  // Starts over with a fresh response, so warnings of the failed run are not repeated. There is no
  // loop: a second failure goes to the caller.
  return search_ranked_once(request, source, outlier_filter, ranked_wanted);
}

Result<std::pair<SearchResponse, RankedMatches>> Vault::search_ranked_once(const SearchRequest& request,
                                                                           const MeaningSource& source,
                                                                           bool outlier_filter,
                                                                           bool ranked_wanted) const {
  // The query and then the scope are checked first, so a bad request fails before a sync pass is
  // paid for.
  KC_TRY(retrieval::plan::validate(request.query));
  auto scope = KC_TRY(search_scope(*this, request.scope));
  // Must come before the connections and the snapshot are taken, so that the search reads what the
  // sync just wrote.
  SearchResponse response = KC_TRY(answer_freshness(*this, request));

  auto plan = retrieval::plan::compile(request.query);
  KC_TRY(platform::create_directories(index_dir(), 0700));
  // A search by meaning counts every stored vector (its fallback check and
  // the cached set's stamp), more pages than the connection's cache holds:
  // through a memory map they are not copied in one read call each. A
  // keyword search reads fewer pages than that, which stay in the kept
  // connection's cache from one search to the next, found there faster than
  // through the map.
  const bool by_meaning = request.mode != SearchMode::keyword && source.embedder && source.cache;
  // The lease must live until the function returns, since store and index refer to the connection
  // it holds.
  auto lease = KC_TRY(index_reads_->take(index_dir(), by_meaning ? indexing::Mapping::mapped
                                                                 : indexing::Mapping::unmapped));
  indexing::IndexStore& store = lease.store();
  indexing::IndexReader index = store.reader();
  // The keyword scans of a large index split their rows among a crew of
  // connections that read the same state, each on a thread of its own.
  std::vector<indexing::StorePool::Lease> crew_leases;
  std::vector<sql::Connection*> crew;
  // A crew helps only keyword scans, so none is taken for a semantic search or a query without
  // terms and identifiers.
  if (request.mode != SearchMode::semantic && !(plan.terms.empty() && plan.identifiers.empty())) {
    const std::int64_t chunks = KC_TRY_MAP(index.last_chunk(), index_error);
    crew_leases = index_reads_->take_crew(index_dir(), chunks);
    // The crew is plain pointers into the leases, which own the connections and so must outlive
    // their use.
    for (auto& l : crew_leases) crew.push_back(&l.store().db());
  }
  // Kept to the end of the function, so ranking, chunk reads and sentence picking see one state of
  // the index even if a save lands meanwhile. Declared after the leases, it is released before
  // them.
  auto snapshot = KC_TRY_MAP(index.shared_snapshot(crew), index_error);
  const std::uint32_t limit = effective_limit(request.limit);

  std::optional<Meaning> found_meaning;
  // A query that compiles to nothing gives a normal response without hits: neither the model nor
  // the ranking runs, yet the index state is still filled in.
  const bool plan_empty = plan.identifiers.empty() && plan.terms.empty();
  if (!plan_empty && request.mode != SearchMode::keyword)
    found_meaning = KC_TRY(meaning_or_fallback(id_, store, request, source, response));

  std::size_t not_permitted = 0;
  std::vector<retrieval::Offered> offered;
  if (!plan_empty) {
    auto check = source_check(*this, not_permitted);
    if (found_meaning) {
      offered = KC_TRY_MAP(retrieval::rank_with_meaning_filtered(
                               index, plan, found_meaning->vector, *found_meaning->set,
                               response.effective_mode == SearchMode::hybrid, outlier_filter, limit, scope, check,
                               ranked_wanted),
                           index_error);
    } else {
      offered = KC_TRY_MAP(retrieval::rank_filtered(index, plan, limit, scope, check, ranked_wanted), index_error);
    }
  }
  // Must run before take_hits moves the matches out of the candidates.
  if (ranked_wanted && found_meaning) KC_TRY(add_matches_by_meaning(index, *found_meaning, offered));
  if (not_permitted > 0)
    response.warnings.push_back("읽기 권한이 없는 문서 " + std::to_string(not_permitted) + "건은 결과에서 뺐습니다.");

  RankedMatches ranked = take_hits(id_, offered, response);
  // Skipped when the caller wants the ranked matches, which saves the embedding calls. It works on
  // finished hits, so it follows take_hits.
  if (source.embedder && !ranked_wanted && found_meaning)
    KC_TRY(pick_sentences_by_meaning(index, *source.embedder, *found_meaning, response));
  KC_TRY(add_index_state(*this, store, response));
  return std::pair{std::move(response), std::move(ranked)};
}

}  // namespace knowledge_core
