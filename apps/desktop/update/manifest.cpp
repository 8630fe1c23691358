#include "manifest.h"

#include <charconv>
#include <vector>

#include <nlohmann/json.hpp>

namespace mindloft::desktop::update {
namespace {

using knowledge_core::Result;
using knowledge_core::VaultError;
namespace code = knowledge_core::code;

struct Version {
  std::vector<unsigned long> numbers;
  std::string pre;  // empty for a release
};

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  Version v;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(text.substr(dash + 1));
    if (v.pre.empty()) return std::nullopt;
    text = text.substr(0, dash);
  }
  while (true) {
    const auto dot = text.find('.');
    const auto part = text.substr(0, dot);
    unsigned long n = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    if (part.empty() || ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
    v.numbers.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

VaultError unreadable() { return knowledge_core::vault::error(code::update_unavailable, "업데이트 정보를 읽지 못했습니다."); }
VaultError unreachable() {
  return knowledge_core::vault::error(code::update_unavailable,
                                      "업데이트 서버에 연결하지 못했습니다. 인터넷 연결을 확인하세요.");
}
VaultError not_permitted() {
  return knowledge_core::vault::error(code::update_unavailable, "앱을 바꿀 권한이 없어 설치하지 않았습니다.");
}
VaultError install_failed() {
  return knowledge_core::vault::error(code::update_unavailable, "업데이트를 설치하지 못했습니다.");
}

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  const auto x = parse_version(a);
  const auto y = parse_version(b);
  if (!x || !y) return std::nullopt;
  const auto n = std::max(x->numbers.size(), y->numbers.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = i < x->numbers.size() ? x->numbers[i] : 0;
    const auto q = i < y->numbers.size() ? y->numbers[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  if (x->pre == y->pre) return 0;
  if (x->pre.empty()) return 1;
  if (y->pre.empty()) return -1;
  return x->pre < y->pre ? -1 : 1;
}

Result<std::optional<Release>> offered(std::string_view manifest_json, std::string_view running,
                                       std::string_view platform) {
  const auto manifest = nlohmann::json::parse(manifest_json, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::unexpected(unreadable());
  const auto version = text_field(manifest, "version");
  if (!version) return std::unexpected(unreadable());
  const auto order = compare_versions(*version, running);
  if (!order) return std::unexpected(unreadable());
  if (*order <= 0) return std::optional<Release>{};

  const nlohmann::json* entry = &manifest;
  if (const auto platforms = manifest.find("platforms"); platforms != manifest.end()) {
    if (!platforms->is_object()) return std::unexpected(unreadable());
    const auto it = platforms->find(std::string(platform));
    if (it == platforms->end() || !it->is_object()) return std::unexpected(unreadable());
    entry = &*it;
  }
  auto url = text_field(*entry, "url");
  auto signature = text_field(*entry, "signature");
  if (!url || !signature) return std::unexpected(unreadable());
  Release release{*version, text_field(manifest, "notes"), std::move(*url), std::move(*signature)};
  return std::optional<Release>{std::move(release)};
}

bool names_release(std::string_view trusted_comment, std::string_view version, std::string_view platform) {
  bool version_named = false;
  bool target_named = false;
  const std::string want_version = "version:" + std::string(version);
  const std::string want_target = "target:" + std::string(platform);
  while (!trusted_comment.empty()) {
    const auto space = trusted_comment.find_first_of(" \t");
    const auto word = trusted_comment.substr(0, space);
    version_named |= word == want_version;
    target_named |= word == want_target;
    if (space == std::string_view::npos) break;
    trusted_comment.remove_prefix(space + 1);
  }
  return version_named && target_named;
}

}  // namespace mindloft::desktop::update
