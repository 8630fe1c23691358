#include "embedding/passage.h"

#include <cmath>

#include "text/unicode.h"

namespace knowledge_core::embedding {

std::string passage(std::string_view title, const std::vector<std::string>& headings, std::string_view body) {
  std::string out(title);
  for (const auto& h : headings) {
    if (h == title) continue;
    out += " > ";
    out += h;
  }
  out += '\n';
  out += text::trim_white(body);
  return text::nfc(out);
}

bool valid_unit_vector(const std::vector<float>& vector, std::size_t dimensions) {
  if (vector.empty() || vector.size() != dimensions) return false;
  float sum = 0;
  for (float c : vector) {
    if (!std::isfinite(c)) return false;
    sum += c * c;
  }
  float norm = std::sqrt(sum);
  return std::isfinite(norm) && std::fabs(norm - 1.0f) <= 0.01f;
}

}  // namespace knowledge_core::embedding
