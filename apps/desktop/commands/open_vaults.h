// The folders this window opened: the only vaults the interface may name.
// Entries are added by opening or restoring a folder and never removed.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vault/store/vault.h"

namespace mindloft::desktop {

namespace kc = knowledge_core;

class OpenVaults {
 public:
  using Map = std::map<std::string, kc::Vault, std::less<>>;

  // A copy of the handle opened under `id`; "PERMISSION_DENIED" for a
  // folder this window did not open.
  [[nodiscard]] kc::Result<kc::Vault> authorized(std::string_view id) const;
  [[nodiscard]] kc::Result<std::vector<std::string>> open_ids() const;
  // Adds the vault, replacing a handle under the same id.
  [[nodiscard]] kc::Result<void> insert(const kc::Vault& v);

  // Runs `change` on the map under the lock. A change that leaves by an
  // exception marks the record damaged for good: every later access
  // answers "BUSY", since the map may be half changed. The exception goes on.
  [[nodiscard]] kc::Result<void> modify(const std::function<void(Map&)>& change);

 private:
  class Hold;

  mutable std::mutex mu_;
  bool damaged_ = false;
  Map vaults_;
};

}  // namespace mindloft::desktop
