// The dates of notes and the keys of note series. Meeting notes, journals
// and weekly reports carry their date in the file name, the title or the
// first lines; notes of one series differ only by such dates and numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "retrieval/results.h"
#include "vault/context/records.h"

namespace knowledge_core::context {

struct FoundDate {
  std::size_t start = 0;  // in characters
  std::size_t end = 0;    // exclusive
  std::string date;       // "YYYY-MM-DD"
};

// The first date in the text, years 1990 to 2099: "2024-03-05" (or "." or
// "/" between, one separator throughout), "20240305", "2024년 3월 5일".
std::optional<FoundDate> scan_date(std::u32string_view text);
std::optional<FoundDate> scan_date(std::string_view text);

struct NoteDate {
  std::string date;
  DateSource source = DateSource::name;
};

// From the file name, the title, the first 8 lines, then the modification
// time (ms since the epoch) as a UTC day.
std::optional<NoteDate> note_date(std::string_view relative_path, std::string_view title, std::string_view text,
                                  std::optional<double> modified_at);

// For a note that was not read: its file name, then its title.
std::optional<std::string> hit_date(const SearchHit& hit);

// The title without its dates, numbers, counters and version tags, lower
// case; the relative path when nothing is left.
std::string series_key(std::string_view relative_path, std::string_view title);

}  // namespace knowledge_core::context
