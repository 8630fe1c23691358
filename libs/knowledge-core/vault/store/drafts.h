// Crash-recovery drafts of unsaved notes, kept in "drafts.sqlite" so that a
// newer draft always wins over an older one.
#pragma once

#include <cstdint>
#include <expected>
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

  // Reads a record as the interface sends it and as "drafts.sqlite" keeps
  // it: an object with the keys above (unknown keys skipped, pendingSave
  // missing or null is none) or an array of the values in key order; the
  // same two forms for each asset and the save attempt. Asset bytes are an
  // array of numbers 0..255 or a binary value. The error side names what was
  // wrong.
  static std::expected<DraftRecord, std::string> read(const json::Value& v);
  // parse_strict, then read.
  static std::expected<DraftRecord, std::string> deserialize(std::string_view text);
};

// Reads the attempt in object or array form.
std::expected<SaveAttempt, std::string> read_save_attempt(const json::Value& v);
// Bytes as an array of numbers 0..255 or a binary value.
std::expected<std::string, std::string> read_bytes(const json::Value& v);

namespace recovery {

// Opens or creates a recovery database (drafts, the desktop's workspace):
// busy timeout, schema version at most 1, synchronous=FULL, the table made
// by `table_sql` on a new file.
[[nodiscard]] Result<sql::Connection> database(const std::filesystem::path& file, std::string_view table_sql);

// "<state folder>/workspace.sqlite", the folder and its parents created.
[[nodiscard]] Result<sql::Connection> workspace(const std::filesystem::path& state_folder);

}  // namespace recovery
}  // namespace knowledge_core
