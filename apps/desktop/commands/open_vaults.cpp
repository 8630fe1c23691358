#include "commands/open_vaults.h"

#include <exception>

namespace mindloft::desktop {

namespace {

kc::VaultError damaged() { return kc::vault::error(kc::code::busy, "폴더 상태를 사용 중입니다."); }

}  // namespace

// The lock, and the mark of a holder that left by an exception: a C++ mutex
// does not remember that on its own.
class OpenVaults::Hold {
 public:
  explicit Hold(const OpenVaults& o) : owner_(const_cast<OpenVaults&>(o)), lock_(owner_.mu_) {}
  ~Hold() {
    if (std::uncaught_exceptions() > exceptions_) owner_.damaged_ = true;
  }
  bool damaged() const { return owner_.damaged_; }

 private:
  OpenVaults& owner_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_ = std::uncaught_exceptions();
};

kc::Result<kc::Vault> OpenVaults::authorized(std::string_view id) const {
  Hold hold(*this);
  if (hold.damaged()) return std::unexpected(damaged());
  auto it = vaults_.find(id);
  if (it == vaults_.end())
    return std::unexpected(kc::vault::error(kc::code::permission_denied, "먼저 폴더를 열어 주세요."));
  return it->second;
}

kc::Result<std::vector<std::string>> OpenVaults::open_ids() const {
  Hold hold(*this);
  if (hold.damaged()) return std::unexpected(damaged());
  std::vector<std::string> ids;
  for (const auto& [id, v] : vaults_) ids.push_back(id);
  return ids;
}

kc::Result<void> OpenVaults::insert(const kc::Vault& v) {
  return modify([&](Map& m) { m.insert_or_assign(v.id(), v); });
}

kc::Result<void> OpenVaults::modify(const std::function<void(Map&)>& change) {
  Hold hold(*this);
  if (hold.damaged()) return std::unexpected(damaged());
  change(vaults_);
  return {};
}

}  // namespace mindloft::desktop
