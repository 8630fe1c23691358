// The text under which a chunk is embedded (and its vector kept), and the
// check that a vector is a unit vector.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace knowledge_core::embedding {

// Title and headings joined by " > " (headings equal to the title left out),
// a line feed, the trimmed body; in NFC.
std::string passage(std::string_view title, const std::vector<std::string>& headings, std::string_view body);

// Exactly `dimensions` finite components with a Euclidean norm within 0.01 of 1.
bool valid_unit_vector(const std::vector<float>& vector, std::size_t dimensions);

}  // namespace knowledge_core::embedding
