// Records of the index's state and of its maintenance passes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "embedding/model.h"
#include "text/json.h"

namespace knowledge_core {

struct SkippedFile {
  std::string path;
  std::string reason;
  bool operator==(const SkippedFile&) const = default;
};

struct IndexStatus {
  std::string vault_id;
  std::uint32_t analyzer_generation = 1;
  std::uint32_t chunker_generation = 1;
  std::optional<std::string> model_generation;
  std::string keyword_state;   // "reconciling", "empty", "ready", "partial"
  std::string semantic_state;  // "unavailable", "pending", "ready"
  std::uint32_t embedded_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::uint32_t indexed_documents = 0;
  std::uint32_t pending_documents = 0;
  std::vector<SkippedFile> skipped;
  std::optional<double> last_reconciled_at;
  bool last_reconcile_complete = false;
  std::optional<double> last_embedded_at;

  // Keys in declaration order / as a generic value (keys by bytes).
  json::Record to_json() const;
  json::Value to_value() const;
  bool operator==(const IndexStatus&) const = default;
};

struct ReconcileReport {
  std::uint32_t scanned = 0;
  std::uint32_t indexed = 0;
  std::uint32_t unchanged = 0;
  std::uint32_t removed = 0;
  bool complete = true;
  std::uint32_t verified = 0;
  bool full = false;
  IndexStatus status;

  json::Record to_json() const;
  json::Value to_value() const;
};

struct EmbedReport {
  std::uint32_t embedded = 0;
  std::uint32_t remaining = 0;
  bool complete = false;

  json::Record to_json() const;
  json::Value to_value() const;
  bool operator==(const EmbedReport&) const = default;
};

struct ReconcileProgress {
  std::string phase;  // "scanning" or "indexing"
  std::uint32_t checked = 0;
  std::uint32_t total = 0;

  json::Record to_json() const;
  bool operator==(const ReconcileProgress&) const = default;
};

// The folder's Markdown files as far as the index knows them, with its status.
struct IndexOverview {
  std::uint32_t markdown_files = 0;
  IndexStatus status;

  json::Record to_json() const;  // {"markdownFiles", "status"}
};

// The embedding pass's callbacks.
using EmbedFn = std::function<Result<std::vector<embedding::Vector>>(const std::vector<std::string>& texts)>;
using KeepGoingFn = std::function<bool(std::uint32_t with_vector, std::uint32_t all)>;

}  // namespace knowledge_core
