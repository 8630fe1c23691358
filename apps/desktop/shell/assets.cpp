#include "shell/assets.h"

#include <brotli/decode.h>

#include <cstring>

namespace mindloft::desktop::shell {
namespace {

knowledge_core::VaultError broken() {
  return knowledge_core::vault::error(knowledge_core::code::internal, "화면 파일이 손상되었습니다.");
}

bool ends_with(std::string_view s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

// Reads the entries of `bytes` into `files`; false when one runs past the end.
bool read_entries(std::string_view bytes, std::map<std::string, std::string_view, std::less<>>& files) {
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    if (nul == std::string_view::npos || bytes.size() < nul + 5) return false;
    std::string name(bytes.substr(0, nul));
    std::uint32_t size = 0;
    for (int i = 3; i >= 0; --i) size = (size << 8) | static_cast<unsigned char>(bytes[nul + 1 + i]);
    bytes.remove_prefix(nul + 5);
    if (bytes.size() < size) return false;
    files.insert_or_assign(std::move(name), bytes.substr(0, size));
    bytes.remove_prefix(size);
  }
  return true;
}

std::optional<std::string> brotli_decode(std::string_view packed) {
  std::string raw(std::max<std::size_t>(packed.size() * 4, 1 << 16), '\0');
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return std::nullopt;
  auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
  std::size_t available_in = packed.size();
  std::size_t used = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    if (used == raw.size()) raw.resize(raw.size() * 2);
    auto* next_out = reinterpret_cast<uint8_t*>(raw.data() + used);
    std::size_t available_out = raw.size() - used;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    used = raw.size() - available_out;
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  raw.resize(used);
  return raw;
}

}  // namespace

knowledge_core::Result<Assets> Assets::decode(std::string_view blob) {
  if (blob.size() < 4) return std::unexpected(broken());
  std::uint32_t packed_size = 0;
  for (int i = 3; i >= 0; --i) packed_size = (packed_size << 8) | static_cast<unsigned char>(blob[i]);
  if (blob.size() - 4 < packed_size) return std::unexpected(broken());
  auto decoded = brotli_decode(blob.substr(4, packed_size));
  if (!decoded) return std::unexpected(broken());
  Assets assets;
  assets.decoded_ = std::make_unique<std::string>(std::move(*decoded));
  if (!read_entries(*assets.decoded_, assets.files_) || !read_entries(blob.substr(4 + packed_size), assets.files_)) {
    return std::unexpected(broken());
  }
  return assets;
}

std::optional<std::string_view> Assets::find(std::string_view url_path) const {
  while (url_path.starts_with('/')) url_path.remove_prefix(1);
  if (url_path.empty()) url_path = "index.html";
  const auto it = files_.find(url_path);
  if (it == files_.end()) return std::nullopt;
  return it->second;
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
