// SHA-256 (OpenSSL), written as lowercase hex.
#pragma once

#include <string>
#include <string_view>

namespace knowledge_core::platform {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // 64 lowercase hex characters; the object is spent afterwards.
  std::string hex();

 private:
  void* ctx_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace knowledge_core::platform
