#include "vault/maintenance/maintenance.h"

namespace knowledge_core {

namespace {

template <class J>
J status_json(const IndexStatus& s) {
  J skipped = J::array();
  for (const auto& f : s.skipped) {
    J item;
    item["path"] = f.path;
    item["reason"] = f.reason;
    skipped.push_back(std::move(item));
  }
  J j;
  j["vaultId"] = s.vault_id;
  j["analyzerGeneration"] = s.analyzer_generation;
  j["chunkerGeneration"] = s.chunker_generation;
  j["modelGeneration"] = json::or_null<J>(s.model_generation);
  j["keywordState"] = s.keyword_state;
  j["semanticState"] = s.semantic_state;
  j["embeddedChunks"] = s.embedded_chunks;
  j["totalChunks"] = s.total_chunks;
  j["indexedDocuments"] = s.indexed_documents;
  j["pendingDocuments"] = s.pending_documents;
  j["skipped"] = std::move(skipped);
  j["lastReconciledAt"] = json::or_null<J>(s.last_reconciled_at);
  j["lastReconcileComplete"] = s.last_reconcile_complete;
  j["lastEmbeddedAt"] = json::or_null<J>(s.last_embedded_at);
  return j;
}

template <class J>
J report_json(const ReconcileReport& r) {
  J j;
  j["scanned"] = r.scanned;
  j["indexed"] = r.indexed;
  j["unchanged"] = r.unchanged;
  j["removed"] = r.removed;
  j["complete"] = r.complete;
  j["verified"] = r.verified;
  j["full"] = r.full;
  j["status"] = status_json<J>(r.status);
  return j;
}

template <class J>
J embed_json(const EmbedReport& r) {
  J j;
  j["embedded"] = r.embedded;
  j["remaining"] = r.remaining;
  j["complete"] = r.complete;
  return j;
}

}  // namespace

json::Record IndexStatus::to_json() const { return status_json<json::Record>(*this); }
json::Value IndexStatus::to_value() const { return status_json<json::Value>(*this); }
json::Record ReconcileReport::to_json() const { return report_json<json::Record>(*this); }
json::Value ReconcileReport::to_value() const { return report_json<json::Value>(*this); }
json::Record EmbedReport::to_json() const { return embed_json<json::Record>(*this); }
json::Value EmbedReport::to_value() const { return embed_json<json::Value>(*this); }

json::Record ReconcileProgress::to_json() const {
  json::Record j;
  j["phase"] = phase;
  j["checked"] = checked;
  j["total"] = total;
  return j;
}

}  // namespace knowledge_core
