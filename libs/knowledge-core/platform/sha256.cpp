#include "platform/sha256.h"

// OpenSSL's one-call digest API fetches the algorithm from a provider, which
// the first time reads openssl.cnf and sets up the provider tables: about a
// millisecond that every short command (a search opening its vault) paid for
// one hash. The plain SHA-256 functions run the same block code with none of
// that set-up.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>
#include <new>

namespace knowledge_core::platform {

namespace {
SHA256_CTX* state(void* p) { return static_cast<SHA256_CTX*>(p); }
}  // namespace

Sha256::Sha256() : ctx_(new SHA256_CTX) {
  if (SHA256_Init(state(ctx_)) != 1) std::abort();
}

Sha256::~Sha256() { delete state(ctx_); }

void Sha256::update(std::string_view bytes) { SHA256_Update(state(ctx_), bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256_Final(out, state(ctx_));
  static const char digits[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : out) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace knowledge_core::platform
