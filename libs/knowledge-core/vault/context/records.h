// The request and the answer of context packing: which note text a question
// needs, packed into a token budget for an AI agent. The records are plain
// values built once by the pipeline; the bundle is written as JSON (keys in
// declaration order) or rendered as Korean text (render.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document.h"
#include "retrieval/results.h"
#include "text/json.h"

namespace knowledge_core {

struct ContextRequest {
  std::string query;                   // the key words; the search checks them again
  std::optional<std::string> intent;   // what the user wants, in words: the judges' question
  std::optional<std::string> path;     // vault-relative folder to search in
  std::optional<std::uint32_t> limit;  // notes wanted: absent 5, clamped to 1..20
  std::optional<std::uint32_t> budget; // tokens: absent 8000, clamped to 1000..10000
  bool sync = false;                   // reconcile before searching
  SearchMode mode = SearchMode::hybrid;
};

enum class Representation { whole, head, window, sections };
enum class OmitReason { similar, unreadable, duplicate, rejected, below, budget, limit };
enum class ContextStatus { none, found, partial };
enum class JudgeState { unavailable, used, failed };
enum class ExternalState { off, sure, used, failed };
enum class DateSource { name, title, body, modified };

std::string_view to_string(Representation r);
std::string_view to_string(OmitReason r);
std::string_view to_string(ContextStatus s);
std::string_view to_string(JudgeState s);
std::string_view to_string(ExternalState s);
std::string_view to_string(DateSource s);

// One contiguous piece of a note: the note's bytes [byte_start, byte_end).
struct ContextPart {
  std::vector<std::string> heading_path;  // outermost first; empty before the first heading and for a whole note
  std::uint32_t line_start = 1;           // 1-based
  std::uint32_t line_end = 1;             // inclusive; line_start for an empty piece
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
  std::string content;
  bool cut = false;  // not a complete section of the note

  bool operator==(const ContextPart&) const = default;
};

// A headed section of a note that no part shows.
struct OutlineEntry {
  std::vector<std::string> heading_path;
  std::uint32_t line_start = 1;
  std::uint32_t line_end = 1;

  bool operator==(const OutlineEntry&) const = default;
};

struct ContextNote {
  std::string document_id;
  std::string relative_path;
  std::string title;
  Revision revision;
  Representation representation = Representation::whole;
  SourceSize size;
  std::vector<ContextPart> parts;      // ascending by byte offset, overlaps merged
  std::vector<OutlineEntry> outline;   // at most 20
  std::vector<std::string> match_kinds;
  std::string source_state;
  std::uint32_t tokens = 0;            // estimate of render()
  std::optional<float> judge_score;
  std::optional<std::string> date;     // "YYYY-MM-DD"
  std::optional<DateSource> date_source;

  std::string render() const;
  json::Record to_json() const;
};

// The card of a note that was found but not placed.
struct OmittedNote {
  std::string document_id;
  std::string relative_path;
  std::string title;
  std::optional<SourceSize> size;
  OmitReason reason = OmitReason::budget;
  std::vector<std::string> match_kinds;
  std::optional<float> judge_score;
  std::optional<std::string> date;
  std::optional<std::uint32_t> line_start;  // first line of the hit's first evidence
  std::optional<std::uint32_t> line_end;    // end of the matched section
  std::string excerpt;                      // at most 80 characters and "…"
  std::optional<std::string> same_as;       // a duplicate's original

  json::Record to_json() const;
};

struct ContextBundle {
  std::string vault_id;
  std::string query;
  SearchMode requested_mode = SearchMode::keyword;
  SearchMode effective_mode = SearchMode::keyword;
  std::optional<SemanticFallback> semantic_fallback;
  std::string index_state;
  std::string semantic_state;
  Freshness freshness;
  std::uint32_t budget_tokens = 0;
  std::uint32_t used_tokens = 0;
  ContextStatus status = ContextStatus::none;
  JudgeState judge_state = JudgeState::unavailable;
  ExternalState external_state = ExternalState::off;
  std::optional<std::string> external_model;  // present exactly when an external check was given
  std::vector<ContextNote> notes;
  std::vector<OmittedNote> omitted;
  std::vector<std::string> warnings;

  // Keys in declaration order, compact when dumped.
  json::Record to_json() const;
  std::string serialize() const;
  // The whole answer as the agent reads it.
  std::string render() const;
};

}  // namespace knowledge_core
