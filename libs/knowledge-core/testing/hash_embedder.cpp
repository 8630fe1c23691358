#include "testing/hash_embedder.h"

#include <cmath>

#include "text/unicode.h"

namespace knowledge_core::testing {

embedding::Vector HashEmbedder::vector_of(std::string_view text_in, std::size_t dims) {
  std::string lower = text::lowercase(text_in);
  std::u32string cps;
  for (std::size_t i = 0; i < lower.size();) cps.push_back(text::next_code_point(lower, i));
  embedding::Vector v(dims, 0.0f);
  auto add = [&](std::size_t start, std::size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t k = 0; k < n; ++k) {
      h ^= cps[start + k];
      h *= 1099511628211ull;
    }
    v[h % dims] += (h >> 32) & 1 ? 1.0f : -1.0f;
  };
  for (std::size_t i = 0; i < cps.size(); ++i) {
    if (i + 2 <= cps.size()) add(i, 2);
    if (i + 3 <= cps.size()) add(i, 3);
  }
  double norm = 0;
  for (float x : v) norm += static_cast<double>(x) * x;
  if (norm == 0) {
    v[0] = 1.0f;
    return v;
  }
  for (float& x : v) x = static_cast<float>(x / std::sqrt(norm));
  return v;
}

Result<std::vector<embedding::Vector>> HashEmbedder::embed(const std::vector<std::string>& texts, bool) {
  calls.fetch_add(1);
  texts_seen.fetch_add(static_cast<int>(texts.size()));
  if (fail_next) {
    VaultError e = *fail_next;
    fail_next.reset();
    return std::unexpected(e);
  }
  std::vector<embedding::Vector> out;
  for (const auto& t : texts) {
    auto v = vector_of(t, dims_);
    for (float& x : v) x *= scale;
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace knowledge_core::testing
