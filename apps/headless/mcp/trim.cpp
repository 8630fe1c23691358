#include "mcp/trim.h"

#include <string>

#include "text/unicode.h"

namespace mindloft::mcp {

namespace {

namespace text = kc::text;

constexpr std::size_t kQueryChars = 32;
constexpr std::size_t kQueryWords = 7;

kc::json::Value without(kc::json::Value v, std::initializer_list<std::string_view> keys) {
  for (auto k : keys) v.erase(std::string(k));
  return v;
}

kc::json::Value slim(kc::json::Value v, std::initializer_list<std::string_view> extra) {
  v = without(std::move(v), {"vaultId", "documentId", "byteStart", "byteEnd"});
  return without(std::move(v), extra);
}

}  // namespace

kc::Result<void> key_words(std::string_view query) {
  std::size_t chars = 0, words = 0, trailing_blanks = 0;
  bool in_word = false, started = false;
  for (std::size_t i = 0; i < query.size();) {
    bool blank = text::is_white_space(text::next_code_point(query, i));
    if (blank) {
      in_word = false;
      if (started) ++trailing_blanks;
      continue;
    }
    if (!in_word) ++words;
    in_word = started = true;
    chars += trailing_blanks + 1;
    trailing_blanks = 0;
  }
  if (chars > kQueryChars || words > kQueryWords)
    return std::unexpected(kc::vault::error(
        kc::code::invalid_request,
        "query는 " + std::to_string(kQueryChars) + "자, 단어 " + std::to_string(kQueryWords) +
            "개 이하여야 합니다. 핵심 단어만 넣고(보통 4개 이하), 찾고 싶은 내용 전체는 intent에 넣으세요."));
  return {};
}

kc::json::Value slim_note(const kc::DocumentSnapshot& note, std::initializer_list<std::string_view> extra) {
  return slim(note.to_json(), extra);
}

kc::json::Value slim_note(const kc::DocumentExcerpt& excerpt, std::initializer_list<std::string_view> extra) {
  return slim(excerpt.serialize(), extra);
}

kc::json::Value slim_search(kc::json::Value response) {
  if (!response.is_object()) return response;
  response = without(std::move(response), {"requestedMode", "lastReconciledAt", "modelGeneration", "freshness"});
  if (auto it = response.find("semanticFallback"); it != response.end() && it->is_null()) response.erase(it);
  if (auto it = response.find("warnings"); it != response.end() && it->is_array() && it->empty()) response.erase(it);
  if (auto hits = response.find("hits"); hits != response.end() && hits->is_array()) {
    for (auto& hit : *hits) {
      if (!hit.is_object()) continue;
      hit = without(std::move(hit), {"vaultId", "documentId", "revision"});
      if (auto ev = hit.find("evidence"); ev != hit.end() && ev->is_array())
        for (auto& e : *ev)
          if (e.is_object()) e = without(std::move(e), {"chunkId", "byteStart", "byteEnd", "segments"});
    }
  }
  return response;
}

}  // namespace mindloft::mcp
