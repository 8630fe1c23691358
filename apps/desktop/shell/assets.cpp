#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace mindloft::desktop::shell {
namespace {

knowledge_core::VaultError broken() {
  return knowledge_core::vault::error(knowledge_core::code::internal, "화면 파일이 손상되었습니다.");
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

}  // namespace


knowledge_core::Result<Assets> Assets::decode(std::string_view blob) {
  std::string raw;
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::unexpected(broken());
  auto* next_in = reinterpret_cast<const uint8_t*>(blob.data());
  std::size_t available_in = blob.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  raw.resize(std::max<std::size_t>(blob.size() * 2, 1 << 16));
  std::size_t used = 0;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (used == raw.size()) raw.resize(raw.size() * 2);
    auto* next_out = reinterpret_cast<uint8_t*>(raw.data() + used);
    std::size_t available_out = raw.size() - used;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    used = raw.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::unexpected(broken());
  raw.resize(used);

  Assets assets;
  std::string_view rest(raw);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    if (nul == std::string_view::npos || rest.size() < nul + 5) return std::unexpected(broken());
    std::string name(rest.substr(0, nul));
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(rest[nul + 1 + i]);
    rest.remove_prefix(nul + 5);
    if (rest.size() < size) return std::unexpected(broken());
    assets.files_.emplace(std::move(name), std::string(rest.substr(0, size)));
    rest.remove_prefix(size);
  }
  return assets;
}

const std::string* Assets::find(std::string_view url_path) const {
  while (url_path.starts_with('/')) url_path.remove_prefix(1);
  if (url_path.empty()) url_path = "index.html";
  const auto it = files_.find(url_path);
  return it == files_.end() ? nullptr : &it->second;
}

std::string_view content_type(std::string_view name) {
  if (ends_with(name, ".html")) return "text/html; charset=utf-8";
  if (ends_with(name, ".js")) return "text/javascript; charset=utf-8";
  if (ends_with(name, ".css")) return "text/css; charset=utf-8";
  if (ends_with(name, ".woff2")) return "font/woff2";
  if (ends_with(name, ".svg")) return "image/svg+xml";
  if (ends_with(name, ".png")) return "image/png";
  if (ends_with(name, ".json")) return "application/json";
  return "application/octet-stream";
}

}  // namespace mindloft::desktop::shell
