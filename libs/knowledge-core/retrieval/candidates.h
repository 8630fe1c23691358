// Ranked notes turned into search candidates: the source check confirms each
// note against its file, and each candidate gets its evidence (up to three
// chunks with marked excerpts) and its matched chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite.h"
#include "retrieval/plan.h"
#include "retrieval/ranking.h"
#include "retrieval/results.h"

namespace knowledge_core::retrieval {

struct ChunkMatch {
  std::int64_t ordinal = 0;
  std::vector<std::string> heading_path;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
  bool semantic = false;
  bool operator==(const ChunkMatch&) const = default;
};

struct Candidate {
  std::string path;
  std::string document_id;
  std::string revision;
  std::string hash;
  std::string title;
  std::vector<EvidenceRef> evidence;
  std::vector<ChunkMatch> matches;
  bool exact = false;
  bool phrase = false;
  bool keyword = false;
  bool semantic = false;
};

struct SourceState {
  std::string state;  // "verified", "stale", "unverified"
  std::optional<SourceSize> size;
};

// Given a note's path and stored hash: nullopt drops the note.
using SourceCheck = std::function<std::optional<SourceState>(const std::string& path, const std::string& hash)>;

struct Offered {
  Candidate candidate;
  SourceState source;
};

using indexing::NoteRow;

// Without `with_matches` the candidates' chunk matches are not read.
[[nodiscard]] sql::Expected<std::vector<Offered>> offer(indexing::IndexReader index, const QueryPlan& plan,
                                                        const Ranked& ranked, std::size_t limit,
                                                        const SourceCheck& check, bool with_matches = true);
[[nodiscard]] sql::Expected<Candidate> candidate(indexing::IndexReader index, const QueryPlan& plan, std::int64_t note,
                                                 const NoteRow& row, const Scored& scored, bool with_matches = true);
// The keyword-only road: order() then offer(), on one snapshot of the index.
[[nodiscard]] sql::Expected<std::vector<Offered>> rank_filtered(indexing::IndexReader index, const QueryPlan& plan,
                                                                std::size_t limit,
                                                                const std::optional<std::string>& scope,
                                                                const SourceCheck& check, bool with_matches = true);

// A 160-character window of the text around the first key, cut into marked
// and unmarked segments. Keys are lower case.
std::vector<ExcerptSegment> excerpt(std::string_view text, const std::vector<std::string>& keys);
// At most `limit` sentences of the text.
std::vector<std::string> sentences(std::string_view text, std::size_t limit);

namespace sentence {
// Words joined by single spaces; nullopt when 7 characters or fewer or no
// letter or digit.
std::optional<std::string> clean(std::string_view piece);
}  // namespace sentence

// A JSON array of strings; empty when the text is not one.
std::vector<std::string> heading_path(std::string_view json_text);

// One chunk's place in its note; nullopt when the chunk is gone.
[[nodiscard]] sql::Expected<std::optional<ChunkMatch>> read_chunk(indexing::IndexReader index, std::int64_t chunk);

}  // namespace knowledge_core::retrieval
