#include "embedding/passage.h"

#include <cmath>

#include "text/unicode.h"

namespace knowledge_core::embedding {

namespace {

std::string_view trim(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t next = start;
    if (!text::is_white_space(text::next_code_point(s, next))) break;
    start = next;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back over one UTF-8 sequence.
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    std::size_t probe = begin;
    if (!text::is_white_space(text::next_code_point(s, probe))) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::string passage(std::string_view title, const std::vector<std::string>& headings, std::string_view body) {
  std::string out(title);
  for (const auto& h : headings) {
    if (h == title) continue;
    out += " > ";
    out += h;
  }
  out += '\n';
  out += trim(body);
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
