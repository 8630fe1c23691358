// What this build of the core is and can do; fixed at build time.
#pragma once

#include <string>

namespace knowledge_core {

struct Capabilities {
  bool vault_read = true;
  bool vault_write = true;
  bool keyword_index = true;
  bool keyword_search = true;
  bool semantic_search = true;
  bool mcp = true;

  bool operator==(const Capabilities&) const = default;
};

struct CoreStatus {
  std::string product;
  std::string version;
  std::string stage;
  Capabilities capabilities;

  // Compact JSON, keys in declaration order, capabilities nested.
  std::string serialize() const;
  bool operator==(const CoreStatus&) const = default;
};

// Cannot fail and touches no file.
CoreStatus status();

}  // namespace knowledge_core
