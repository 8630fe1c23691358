// The external judge: a language model behind the OpenRouter API, asked with
// the user's own key whether passages serve a request. Off unless the
// settings file "<state>/external-check.json" turns it on with a key.
//
// The key goes into one HTTP header and nowhere else: never into an error,
// a log line or a record that leaves this module.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reranking/external_check.h"
#include "text/json.h"

namespace knowledge_core::reranking::external {

inline constexpr std::string_view kSettingsFile = "external-check.json";
inline constexpr std::string_view kApiBase = "https://openrouter.ai/api/v1";

struct ModelChoice {
  std::string_view id;
  std::string_view label;
};
// The models the user may pick; the first is the default.
inline constexpr std::array<ModelChoice, 3> kModels{{
    {"openai/gpt-6-luna", "OpenAI: GPT-6 Luna"},
    {"qwen/qwen3.7-flash", "Qwen: Qwen3.7 Flash"},
    {"google/gemini-3.1-flash-lite", "Google: Gemini 3.1 Flash Lite"},
}};
inline constexpr std::string_view kDefaultModel = kModels[0].id;

// The settings as stored.
struct Stored {
  bool enabled = false;
  std::string model;
  std::string key;
  std::string sealed_key;  // carried, never used here

  bool operator==(const Stored&) const = default;
};

// Whether a key can go into a header as it is: 1 to 400 bytes, each
// printable ASCII without the blank (33 to 126).
bool key_fits_header(std::string_view key);

// The stored model when it is one of kModels exactly, else kDefaultModel.
std::string_view chosen_model(std::string_view stored_model);

// Reads "<state>/external-check.json". A missing, unreadable or malformed
// file (invalid JSON, a key twice, a value of the wrong type) gives the
// defaults; a key that could not go into a header is read as no key.
Stored load(const std::filesystem::path& state);

class OpenRouterCheck final : public ExternalCheck {
 public:
  // `base` is the API base without a trailing "/" (tests point it at their
  // own server); `timeout` bounds a whole call.
  OpenRouterCheck(std::string key, std::string model, std::string base = std::string(kApiBase),
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  std::string model() const override { return model_; }
  [[nodiscard]] Result<std::vector<bool>> check(std::string_view request,
                                                const std::vector<std::string>& passages) override;

 private:
  std::string key_;
  std::string model_;
  std::string base_;
  std::chrono::milliseconds timeout_;
};

// The judge the settings ask for: none when off or without a key. Reads
// the file afresh and sends nothing.
std::optional<OpenRouterCheck> configured(const std::filesystem::path& state);

// The chat-completions request asking for one verdict per passage.
json::Value request_body(std::string_view model, std::string_view request, const std::vector<std::string>& passages);

// Keep flags from the model's answer (bare JSON or inside a code fence);
// a passage without a usable verdict is kept.
[[nodiscard]] Result<std::vector<bool>> parse_verdicts(std::string_view answer, std::size_t count);

// The user's message for a call that OpenRouter refused.
std::string refusal(long status, std::string_view body);

// ---- the settings as the desktop shows and writes them ----

struct ExternalModelInfo {
  std::string id;
  std::string label;
  json::Record to_json() const;  // {"id", "label"}
};

// What the interface may see of the settings: never the key itself.
struct ExternalCheckStatus {
  bool enabled = false;
  std::string model;  // the stored model when offered, else the default
  bool has_key = false;
  bool active = false;  // enabled with a key: the judge is used
  std::vector<ExternalModelInfo> models;

  json::Record to_json() const;  // {"enabled","model","hasKey","active","models"}
  bool operator==(const ExternalCheckStatus& o) const {
    return enabled == o.enabled && model == o.model && has_key == o.has_key && active == o.active;
  }
};

ExternalCheckStatus view(const Stored& stored);
ExternalCheckStatus status(const std::filesystem::path& state);

// At most 400 characters, each printable ASCII without the blank; the empty
// key passes. Else "INVALID_REQUEST".
[[nodiscard]] Result<void> valid_key(std::string_view key);

// Writes the settings (0600, through a synced temporary file renamed into
// place). No key keeps the stored one; a given key is trimmed, and an empty
// one removes it. The sealed key stays as read.
[[nodiscard]] Result<ExternalCheckStatus> save(const std::filesystem::path& state, bool enabled,
                                               std::string_view model, const std::optional<std::string>& key);

// Asks OpenRouter whether it accepts the key (the given one when it is not
// blank, else the stored one). One GET of "<base>/key", no redirects.
[[nodiscard]] Result<void> verify_key(const std::filesystem::path& state, const std::optional<std::string>& key,
                                      std::string_view base = kApiBase,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace knowledge_core::reranking::external

namespace knowledge_core::reranking {
using external::OpenRouterCheck;
}  // namespace knowledge_core::reranking
