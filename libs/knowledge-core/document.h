// Note records: a note as read or saved, and one entry of a folder listing.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "text/json.h"

namespace knowledge_core {

// A note revision token (UUID text); only equality matters.
using Revision = std::string;

struct DocumentSnapshot {
  std::string vault_id;
  std::string document_id;
  std::string relative_path;  // on-disk spelling, "/"-joined
  Revision revision;
  std::string content;
  std::optional<double> modified_at;  // ms since the epoch, fraction kept

  // Compact JSON, keys in declaration order; modifiedAt left out when absent.
  std::string serialize() const;
  // The same record, for writers that embed it.
  json::Record to_record() const;
  // The same record as a generic value (keys then sort by bytes).
  json::Value to_json() const;
  // Keys in any order, unknown keys skipped, modifiedAt missing or null is
  // absent, every other key required, no key twice.
  static std::expected<DocumentSnapshot, std::string> deserialize(std::string_view text);
  // The same rules over a value already parsed (no key twice is then the
  // parser's concern).
  static std::expected<DocumentSnapshot, std::string> from_value(const json::Value& v);

  bool operator==(const DocumentSnapshot&) const = default;
};

struct VaultEntry {
  std::string path;  // vault-relative, "/"-joined
  std::string name;
  bool directory = false;

  json::Record to_json() const;
  bool operator==(const VaultEntry&) const = default;
};

}  // namespace knowledge_core
