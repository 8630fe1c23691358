#include "minisign.h"

#include <sodium.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace mindloft::desktop::minisign {
namespace {

using knowledge_core::Result;

constexpr std::size_t key_id_bytes = 8;

struct PublicKey {
  std::array<unsigned char, key_id_bytes> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  bool prehashed = false;
  std::array<unsigned char, key_id_bytes> id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};
};

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        " \t\r\n", &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::optional<PublicKey> read_key(std::string_view file_base64) {
  const auto file = from_base64(file_base64);
  if (!file) return std::nullopt;
  const auto all = lines(*file);
  // An untrusted comment line, then the key line.
  if (all.size() != 2 || !all[0].starts_with("untrusted comment:")) return std::nullopt;
  const auto raw = from_base64(all[1]);
  if (!raw || raw->size() != 2 + key_id_bytes + crypto_sign_PUBLICKEYBYTES || raw->substr(0, 2) != "Ed") {
    return std::nullopt;
  }
  PublicKey key;
  std::memcpy(key.id.data(), raw->data() + 2, key_id_bytes);
  std::memcpy(key.key.data(), raw->data() + 2 + key_id_bytes, key.key.size());
  return key;
}

std::optional<Signature> read_signature(std::string_view file_base64) {
  const auto file = from_base64(file_base64);
  if (!file) return std::nullopt;
  const auto all = lines(*file);
  constexpr std::string_view trusted = "trusted comment: ";
  if (all.size() != 4 || !all[0].starts_with("untrusted comment:") || !all[2].starts_with(trusted)) {
    return std::nullopt;
  }
  const auto raw = from_base64(all[1]);
  const auto global = from_base64(all[3]);
  if (!raw || raw->size() != 2 + key_id_bytes + crypto_sign_BYTES || !global || global->size() != crypto_sign_BYTES) {
    return std::nullopt;
  }
  Signature s;
  const auto algorithm = raw->substr(0, 2);
  if (algorithm == "ED") {
    s.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::nullopt;
  }
  std::memcpy(s.id.data(), raw->data() + 2, key_id_bytes);
  std::memcpy(s.signature.data(), raw->data() + 2 + key_id_bytes, crypto_sign_BYTES);
  s.trusted_comment = std::string(all[2].substr(trusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), crypto_sign_BYTES);
  return s;
}

bool verify_message(const Signature& s, const PublicKey& key, std::string_view message) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  if (!s.prehashed) {
    return crypto_sign_verify_detached(s.signature.data(), bytes, message.size(), key.key.data()) == 0;
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  crypto_generichash_update(&state, bytes, message.size());
  crypto_generichash_final(&state, digest.data(), digest.size());
  return crypto_sign_verify_detached(s.signature.data(), digest.data(), digest.size(), key.key.data()) == 0;
}

bool verify_comment(const Signature& s, const PublicKey& key) {
  std::string signed_part(reinterpret_cast<const char*>(s.signature.data()), s.signature.size());
  signed_part += s.trusted_comment;
  return crypto_sign_verify_detached(s.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size(),
                                     key.key.data()) == 0;
}

}  // namespace

knowledge_core::VaultError signature_error() {
  return knowledge_core::vault::error(knowledge_core::code::update_unavailable,
                                      "받은 파일의 서명이 맞지 않아 설치하지 않았습니다.");
}

Result<Signed> verify(std::string_view public_key_file_base64, std::string_view signature_file_base64,
                      std::string_view message) {
  if (sodium_init() < 0) return std::unexpected(signature_error());
  const auto key = read_key(public_key_file_base64);
  const auto signature = read_signature(signature_file_base64);
  if (!key || !signature || key->id != signature->id) return std::unexpected(signature_error());
  if (!verify_message(*signature, *key, message) || !verify_comment(*signature, *key)) {
    return std::unexpected(signature_error());
  }
  return Signed{signature->trusted_comment};
}

}  // namespace mindloft::desktop::minisign
