// Crash-recovery drafts of unsaved notes, kept in "drafts.sqlite" so that a
// newer draft always wins over an older one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "document.h"
#include "platform/sqlite.h"
#include "text/json.h"
#include "error.h"

namespace knowledge_core {

struct DraftAsset {
  std::string path;   // as the editor names it
  std::string bytes;  // in JSON an array of numbers 0..255

  json::Record to_json() const;
  std::string serialize() const;
  bool operator==(const DraftAsset&) const = default;
};

// The save sent for a draft whose outcome is not known yet.
struct SaveAttempt {
  std::string id;
  std::string draft;
  std::string revision;

  json::Record to_json() const;
  std::string serialize() const;
  bool operator==(const SaveAttempt&) const = default;
};

struct DraftRecord {
  std::string draft_id;
  std::uint32_t sequence = 0;
  DocumentSnapshot base;
  std::string content;
  std::string mode;  // "source" or "rich"
  std::vector<DraftAsset> assets;
  std::optional<SaveAttempt> pending_save;

  json::Record to_json() const;
  std::string serialize() const;
  bool operator==(const DraftRecord&) const = default;
};

namespace recovery {

// Opens or creates a recovery database (drafts, the desktop's workspace):
// busy timeout, schema version at most 1, synchronous=FULL, the table made
// by `table_sql` on a new file.
[[nodiscard]] Result<sql::Connection> database(const std::filesystem::path& file, std::string_view table_sql);

}  // namespace recovery
}  // namespace knowledge_core
