// Whether a vault's state database is usable, and starting over when not.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "text/json.h"

namespace knowledge_core {

struct StateHealth {
  std::string state;                   // "ok", "damaged" or "unsupported"
  std::optional<std::string> message;  // the error that made it so; null when "ok"
  std::vector<std::string> quarantined;  // full paths of earlier quarantine folders, byte order
  std::vector<std::string> lost_on_reset;

  json::Record to_json() const;
  std::string serialize() const;
};

struct StateReset {
  std::string quarantine_folder;
  std::vector<std::string> lost;

  json::Record to_json() const;
  std::string serialize() const;
};

namespace health {

// What a reset loses, in Korean.
std::vector<std::string> lost_by_reset();

}  // namespace health
}  // namespace knowledge_core
