// The records a search answers in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/json.h"

namespace knowledge_core {

enum class SearchMode { keyword, hybrid, semantic };
enum class SemanticFallback { model_unavailable, generation_mismatch, index_pending, index_empty, inference_failed };

std::string_view to_string(SearchMode m);
std::optional<SearchMode> parse_search_mode(std::string_view text);
std::string_view to_string(SemanticFallback f);

struct ExcerptSegment {
  std::string text;
  bool matched = false;
  bool operator==(const ExcerptSegment&) const = default;
};

struct EvidenceRef {
  std::string chunk_id;  // "<revision>:<ordinal>"
  std::vector<std::string> heading_path;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;
  std::uint32_t byte_start = 0;
  std::uint32_t byte_end = 0;
  std::string excerpt;
  std::vector<ExcerptSegment> segments;
  bool operator==(const EvidenceRef&) const = default;
};

struct SourceSize {
  std::uint32_t lines = 0;
  std::uint32_t chars = 0;
  std::uint32_t bytes = 0;
  bool operator==(const SourceSize&) const = default;
};

struct SearchHit {
  std::string vault_id;
  std::string document_id;
  std::string revision;
  std::string relative_path;
  std::string title;
  std::vector<EvidenceRef> evidence;
  std::vector<std::string> match_kinds;  // "exact", "phrase", "keyword", "semantic", in that order
  std::string source_state;
  std::optional<SourceSize> size;
};

struct Freshness {
  std::string requested = "fast";  // "fast" or "sync"
  std::string scope = "vault";
  bool completed = false;
  std::optional<double> checked_at;
};

struct SearchResponse {
  std::vector<SearchHit> hits;
  SearchMode requested_mode = SearchMode::keyword;
  SearchMode effective_mode = SearchMode::keyword;
  std::string index_state;
  std::string semantic_state;
  std::optional<SemanticFallback> semantic_fallback;
  std::optional<double> last_reconciled_at;
  std::optional<std::string> model_generation;
  Freshness freshness;
  std::vector<std::string> warnings;

  // Keys in declaration order.
  json::Record to_json() const;
  std::string serialize() const;
  // The same as a generic value (keys of every object in byte order).
  json::Value to_value() const;
};

// Writers of the parts, for records that embed them.
json::Record to_json(const SourceSize& s);
json::Record to_json(const Freshness& f);
json::Record to_json(const SearchHit& h);
json::Record to_json(const EvidenceRef& e);

}  // namespace knowledge_core
