#include "retrieval/results.h"

namespace knowledge_core {

namespace {

template <class J>
J size_json(const SourceSize& s) {
  J j;
  j["lines"] = s.lines;
  j["chars"] = s.chars;
  j["bytes"] = s.bytes;
  return j;
}

template <class J>
J freshness_json(const Freshness& f) {
  J j;
  j["requested"] = f.requested;
  j["scope"] = f.scope;
  j["completed"] = f.completed;
  j["checkedAt"] = json::or_null<J>(f.checked_at);
  return j;
}

template <class J>
J evidence_json(const EvidenceRef& e) {
  J segments = J::array();
  for (const auto& s : e.segments) {
    J seg;
    seg["text"] = s.text;
    seg["matched"] = s.matched;
    segments.push_back(std::move(seg));
  }
  J j;
  j["chunkId"] = e.chunk_id;
  j["headingPath"] = e.heading_path;
  j["lineStart"] = e.line_start;
  j["lineEnd"] = e.line_end;
  j["byteStart"] = e.byte_start;
  j["byteEnd"] = e.byte_end;
  j["excerpt"] = e.excerpt;
  j["segments"] = std::move(segments);
  return j;
}

template <class J>
J hit_json(const SearchHit& h) {
  J evidence = J::array();
  for (const auto& e : h.evidence) evidence.push_back(evidence_json<J>(e));
  J j;
  j["vaultId"] = h.vault_id;
  j["documentId"] = h.document_id;
  j["revision"] = h.revision;
  j["relativePath"] = h.relative_path;
  j["title"] = h.title;
  j["evidence"] = std::move(evidence);
  j["matchKinds"] = h.match_kinds;
  j["sourceState"] = h.source_state;
  j["size"] = h.size ? size_json<J>(*h.size) : J(nullptr);
  return j;
}

template <class J>
J response_json(const SearchResponse& r) {
  J hits = J::array();
  for (const auto& h : r.hits) hits.push_back(hit_json<J>(h));
  J j;
  j["hits"] = std::move(hits);
  j["requestedMode"] = to_string(r.requested_mode);
  j["effectiveMode"] = to_string(r.effective_mode);
  j["indexState"] = r.index_state;
  j["semanticState"] = r.semantic_state;
  j["semanticFallback"] = r.semantic_fallback ? J(to_string(*r.semantic_fallback)) : J(nullptr);
  j["lastReconciledAt"] = json::or_null<J>(r.last_reconciled_at);
  j["modelGeneration"] = json::or_null<J>(r.model_generation);
  j["freshness"] = freshness_json<J>(r.freshness);
  j["warnings"] = r.warnings;
  return j;
}

}  // namespace

std::string_view to_string(SearchMode m) {
  switch (m) {
    case SearchMode::keyword:
      return "keyword";
    case SearchMode::hybrid:
      return "hybrid";
    case SearchMode::semantic:
      return "semantic";
  }
  return "keyword";
}

std::optional<SearchMode> parse_search_mode(std::string_view t) {
  if (t == "keyword") return SearchMode::keyword;
  if (t == "hybrid") return SearchMode::hybrid;
  if (t == "semantic") return SearchMode::semantic;
  return std::nullopt;
}

std::string_view to_string(SemanticFallback f) {
  switch (f) {
    case SemanticFallback::model_unavailable:
      return "model_unavailable";
    case SemanticFallback::generation_mismatch:
      return "generation_mismatch";
    case SemanticFallback::index_pending:
      return "index_pending";
    case SemanticFallback::index_empty:
      return "index_empty";
    case SemanticFallback::inference_failed:
      return "inference_failed";
  }
  return "model_unavailable";
}

json::Record SearchResponse::to_json() const { return response_json<json::Record>(*this); }
std::string SearchResponse::serialize() const { return json::dump(to_json()); }
json::Value SearchResponse::to_value() const { return response_json<json::Value>(*this); }
json::Record to_json(const SourceSize& s) { return size_json<json::Record>(s); }
json::Record to_json(const Freshness& f) { return freshness_json<json::Record>(f); }
json::Record to_json(const SearchHit& h) { return hit_json<json::Record>(h); }
json::Record to_json(const EvidenceRef& e) { return evidence_json<json::Record>(e); }

}  // namespace knowledge_core
