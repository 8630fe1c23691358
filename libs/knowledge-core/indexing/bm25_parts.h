// bm25_parts(table, weights...): an FTS5 auxiliary function that splits the
// built-in bm25 of the current row into one part per phrase of the match
// expression. bm25 is minus the sum of the parts, added in phrase order, so
// one scan of an OR of several forms also gives each form's own bm25 (minus
// the sum of its phrases' parts) without querying it again.
//
// bm25_parts_within(table, columns, weights...) gives besides each part the
// part the phrase would have under the column filter `columns` (bit c:
// column c), so the same scan also scores the expression asked within those
// columns alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/sqlite.h"

namespace knowledge_core::indexing {

struct PhrasePart {
  double part = 0.0;          // 0.0 when the phrase is not in the row
  std::uint32_t columns = 0;  // bit c: the phrase occurs in column c
  double within = 0.0;        // the part within the asked columns; 0.0 from bm25_parts
};

// Registers bm25_parts and bm25_parts_within on the connection.
[[nodiscard]] sql::Expected<void> register_bm25_parts(sql::Connection& db);

// A value of bm25_parts: the row's parts, in the order the phrases stand in
// the expression.
std::size_t phrase_count(std::string_view value);
PhrasePart phrase_part(std::string_view value, std::size_t phrase);

}  // namespace knowledge_core::indexing
