// Review of interrupted saves that recovery could not settle alone.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/json.h"
#include "vault/store/vault.h"

namespace knowledge_core {

struct PendingSave {
  std::string request;
  std::string relative_path;
  std::string document_id;
  std::string kind;  // "create", "update" or "delete"
  std::optional<std::string> before;
  std::optional<std::string> requested;
  std::optional<std::string> current;
  std::string current_state;  // Current::state()

  json::Record to_json() const;
  std::string serialize() const;
  bool operator==(const PendingSave&) const = default;
};

// "keep-current" / "apply-requested".
std::string_view to_string(SaveResolution r);
std::optional<SaveResolution> parse_resolution(std::string_view text);

namespace review {

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string text(std::string_view bytes);
// "review-" and the first 32 hex characters of the request id's SHA-256.
std::string draft_id(std::string_view request);

}  // namespace review
}  // namespace knowledge_core
