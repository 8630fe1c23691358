// The settings file as the desktop writes it, and the check of a key.
//
// "external-check.json" holds the user's key; it is written owner-only, the
// mode set on the temporary file before the key goes in, and it replaces the
// old file only by a rename, so a failed write leaves the earlier settings.
#include <cstddef>

#include "platform/fs.h"
#include "platform/http.h"
#include "platform/random.h"
#include "reranking/external.h"
#include "text/unicode.h"

namespace knowledge_core::reranking::external {

namespace {

namespace http = platform::http;

constexpr std::size_t kKeyLimit = 400;
constexpr int kTempAttempts = 100;

std::string temp_name() {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::byte r[6];
  platform::random_bytes(r);
  std::string name = ".tmp";
  for (std::byte b : r) name += alphabet[std::to_integer<unsigned>(b) % 62];
  return name;
}

// Two-blank indentation, keys in their fixed order, no final line feed.
std::string settings_text(const Stored& s) {
  std::string out = "{\n  \"enabled\": ";
  out += s.enabled ? "true" : "false";
  out += ",\n  \"model\": " + json::quote(s.model);
  out += ",\n  \"key\": " + json::quote(s.key);
  if (!s.sealed_key.empty()) out += ",\n  \"sealedKey\": " + json::quote(s.sealed_key);
  out += "\n}";
  return out;
}

Result<void> write_settings(const std::filesystem::path& state, const Stored& s) {
  KC_TRY(platform::create_directories(state));
  auto dir = KC_TRY(platform::Directory::open(state));
  std::string name;
  platform::Fd fd;
  for (int i = 0;; ++i) {
    name = temp_name();
    auto created = dir.create_exclusive(name, 0600);
    if (created) {
      fd = std::move(*created);
      break;
    }
    if (created.error().code != code::conflict || i == kTempAttempts) return std::unexpected(created.error());
  }
  auto written = [&]() -> Result<void> {
    KC_TRY(platform::set_mode(fd, 0600));
    KC_TRY(platform::write_all(fd, settings_text(s)));
    KC_TRY(platform::sync(fd));
    KC_TRY(dir.rename(name, std::string(kSettingsFile), /*replace=*/true));
    return {};
  }();
  if (!written) {
    (void)dir.remove(name);  // best effort: a hidden leftover changes no setting
    return written;
  }
  (void)dir.sync();  // the rename is done; a lost directory sync only risks the older file coming back
  return {};
}

bool offered(std::string_view model) {
  for (const auto& m : kModels)
    if (m.id == model) return true;
  return false;
}

std::string trimmed(std::string_view s) { return std::string(text::trim_white(s)); }

}  // namespace

json::Record ExternalModelInfo::to_json() const {
  json::Record j;
  j["id"] = id;
  j["label"] = label;
  return j;
}

json::Record ExternalCheckStatus::to_json() const {
  json::Record j;
  j["enabled"] = enabled;
  j["model"] = model;
  j["hasKey"] = has_key;
  j["active"] = active;
  json::Record list = json::Record::array();
  for (const auto& m : models) list.push_back(m.to_json());
  j["models"] = std::move(list);
  return j;
}

ExternalCheckStatus view(const Stored& stored) {
  ExternalCheckStatus out;
  out.enabled = stored.enabled;
  out.model = std::string(chosen_model(stored.model));
  out.has_key = !stored.key.empty();
  out.active = out.enabled && out.has_key;
  for (const auto& m : kModels) out.models.push_back({std::string(m.id), std::string(m.label)});
  return out;
}

ExternalCheckStatus status(const std::filesystem::path& state) { return view(load(state)); }

Result<void> valid_key(std::string_view key) {
  if (key.empty() || key_fits_header(key)) return {};
  static_assert(kKeyLimit == 400);
  return std::unexpected(vault::error(code::invalid_request,
                                      "API 키 형식이 아닙니다. OpenRouter에서 복사한 키를 그대로 붙여 넣으세요."));
}

Result<ExternalCheckStatus> save(const std::filesystem::path& state, bool enabled, std::string_view model,
                                 const std::optional<std::string>& key) {
  if (!offered(model)) return std::unexpected(vault::error(code::invalid_request, "고를 수 있는 모델이 아닙니다."));
  Stored s = load(state);
  if (key) {
    std::string k = trimmed(*key);
    KC_TRY(valid_key(k));
    s.key = std::move(k);
  }
  s.model = std::string(model);
  s.enabled = enabled;
  KC_TRY(write_settings(state, s));
  return view(s);
}

Result<void> verify_key(const std::filesystem::path& state, const std::optional<std::string>& key,
                        std::string_view base, std::chrono::milliseconds timeout) {
  std::string k = key ? trimmed(*key) : std::string();
  if (k.empty()) k = load(state).key;
  if (k.empty()) return std::unexpected(vault::error(code::invalid_request, "API 키가 없습니다."));
  KC_TRY(valid_key(k));

  http::Request get{.url = std::string(base) + "/key", .headers = {"Authorization: Bearer " + k}};
  // No redirects: the key goes to this one address and nowhere else.
  http::Options limits{.connect_timeout = timeout, .overall_timeout = timeout, .max_body_bytes = 1 << 20};
  auto response = http::fetch_whole(get, limits);
  if (!response)
    return std::unexpected(vault::error(code::external_unavailable,
                                        "OpenRouter에 연결하지 못했습니다. 인터넷 연결을 확인하세요."));
  if (response->status == 200) return {};
  std::string message = refusal(response->status, text::valid_utf8(response->body) ? response->body : "");
  // A server echoing the request must not carry the key into a message.
  for (auto at = message.find(k); at != std::string::npos; at = message.find(k, at + 3)) message.replace(at, k.size(), "***");
  return std::unexpected(vault::error(code::external_unavailable, message));
}

}  // namespace knowledge_core::reranking::external
