#include "vault/context/dates.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "text/strings.h"
#include "text/unicode.h"

namespace knowledge_core::context {

namespace {

constexpr int kDaysInMonth[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
constexpr std::size_t kBodyLines = 8;

bool digit(char32_t c) { return c >= U'0' && c <= U'9'; }

int digits_value(std::u32string_view s, std::size_t at, std::size_t count) {
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) v = v * 10 + static_cast<int>(s[at + i] - U'0');
  return v;
}

// One or two digits at `at`: their value, and `at` moved past them.
std::optional<int> short_number(std::u32string_view s, std::size_t& at) {
  if (at >= s.size() || !digit(s[at])) return std::nullopt;
  std::size_t n = at + 1 < s.size() && digit(s[at + 1]) ? 2 : 1;
  int v = digits_value(s, at, n);
  at += n;
  return v;
}

bool valid_day(int month, int day) { return month >= 1 && month <= 12 && day >= 1 && day <= kDaysInMonth[month - 1]; }

std::string formatted(int year, int month, int day) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

struct MonthDay {
  int month = 0;
  int day = 0;
  std::size_t end = 0;
};

// "-3-5", ".03.05", "/3/05": one separator twice, the day not followed by a digit.
std::optional<MonthDay> separated(std::u32string_view s, std::size_t at) {
  if (at >= s.size()) return std::nullopt;
  char32_t sep = s[at];
  if (sep != U'-' && sep != U'.' && sep != U'/') return std::nullopt;
  ++at;
  auto month = short_number(s, at);
  if (!month || at >= s.size() || s[at] != sep) return std::nullopt;
  ++at;
  auto day = short_number(s, at);
  if (!day || (at < s.size() && digit(s[at]))) return std::nullopt;
  return MonthDay{*month, *day, at};
}

// "0305" right after the year, eight digits in all.
std::optional<MonthDay> compact(std::u32string_view s, std::size_t at) {
  if (at + 4 > s.size()) return std::nullopt;
  for (std::size_t i = at; i < at + 4; ++i)
    if (!digit(s[i])) return std::nullopt;
  if (at + 4 < s.size() && digit(s[at + 4])) return std::nullopt;
  return MonthDay{digits_value(s, at, 2), digits_value(s, at + 2, 2), at + 4};
}

void skip_spaces(std::u32string_view s, std::size_t& at) {
  while (at < s.size() && s[at] == U' ') ++at;
}

// "년 3월 5일".
std::optional<MonthDay> korean(std::u32string_view s, std::size_t at) {
  if (at >= s.size() || s[at] != U'년') return std::nullopt;
  ++at;
  skip_spaces(s, at);
  auto month = short_number(s, at);
  if (!month || at >= s.size() || s[at] != U'월') return std::nullopt;
  ++at;
  skip_spaces(s, at);
  auto day = short_number(s, at);
  if (!day || at >= s.size() || s[at] != U'일') return std::nullopt;
  return MonthDay{*month, *day, at + 1};
}

std::string_view file_name(std::string_view relative_path) {
  auto slash = relative_path.rfind('/');
  return slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
}

std::string_view first_lines(std::string_view text, std::size_t lines) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < lines && end < text.size(); ++i) {
    auto nl = text.find('\n', end);
    end = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  return text.substr(0, end);
}

std::optional<std::string> utc_day(double ms) {
  if (!std::isfinite(ms)) return std::nullopt;
  double days = std::floor(ms / 86'400'000.0);
  if (std::fabs(days) > 1e8) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{static_cast<long>(days)}}};
  return formatted(static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())));
}

bool word_separator(char32_t c) {
  switch (c) {
    case U'(':
    case U')':
    case U',':
    case U'-':
    case U'.':
    case U':':
    case U'[':
    case U']':
    case U'_':
    case U'|':
    case U'\u00B7':
      return true;
    default:
      return text::is_white_space(c);
  }
}

bool counter_suffix(char32_t c) { return c == U'월' || c == U'주' || c == U'차' || c == U'회' || c == U'호'; }

void strip_repeated(std::u32string_view& w, std::u32string_view suffix) {
  while (w.ends_with(suffix)) w.remove_suffix(suffix.size());
}

// A number, possibly counted: "3", "3월", "2회차", "2번째", "1주차".
bool counted_number(std::u32string_view w) {
  while (!w.empty() && counter_suffix(w.back())) w.remove_suffix(1);
  strip_repeated(w, U"번째");
  strip_repeated(w, U"주차");
  for (char32_t c : w)
    if (c >= 0x80 || !digit(c)) return false;
  return true;
}

// "v2", "v1.2.3" (any letter case).
bool version_tag(std::u32string_view w) {
  if (w.size() < 2 || (w[0] != U'v' && w[0] != U'V')) return false;
  for (char32_t c : w.substr(1))
    if (!digit(c) && c != U'.') return false;
  return true;
}

}  // namespace

std::optional<FoundDate> scan_date(std::u32string_view s) {
  for (std::size_t i = 0; i + 4 <= s.size(); ++i) {
    if (!digit(s[i]) || (i > 0 && digit(s[i - 1]))) continue;
    if (!digit(s[i + 1]) || !digit(s[i + 2]) || !digit(s[i + 3])) continue;
    int year = digits_value(s, i, 4);
    if (year < 1990 || year > 2099) continue;
    std::optional<MonthDay> md = separated(s, i + 4);
    if (!md) md = compact(s, i + 4);
    if (!md) md = korean(s, i + 4);
    if (md && valid_day(md->month, md->day)) return FoundDate{i, md->end, formatted(year, md->month, md->day)};
  }
  return std::nullopt;
}

std::optional<FoundDate> scan_date(std::string_view text) { return scan_date(std::u32string_view(text::to_utf32(text))); }

std::optional<NoteDate> note_date(std::string_view relative_path, std::string_view title, std::string_view text,
                                  std::optional<double> modified_at) {
  if (auto d = scan_date(file_name(relative_path))) return NoteDate{d->date, DateSource::name};
  if (auto d = scan_date(title)) return NoteDate{d->date, DateSource::title};
  if (auto d = scan_date(first_lines(text, kBodyLines))) return NoteDate{d->date, DateSource::body};
  if (modified_at)
    if (auto day = utc_day(*modified_at)) return NoteDate{*day, DateSource::modified};
  return std::nullopt;
}

std::optional<std::string> hit_date(const SearchHit& hit) {
  if (auto d = scan_date(file_name(hit.relative_path))) return d->date;
  if (auto d = scan_date(hit.title)) return d->date;
  return std::nullopt;
}

std::string series_key(std::string_view relative_path, std::string_view title) {
  std::u32string rest = text::to_utf32(title);
  while (auto d = scan_date(rest)) rest.erase(d->start, d->end - d->start);

  std::vector<std::string> kept;
  std::u32string_view all(rest);
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = start;
    while (end < all.size() && !word_separator(all[end])) ++end;
    std::u32string_view word = all.substr(start, end - start);
    if (!word.empty() && !counted_number(word) && !version_tag(word))
      kept.push_back(text::lowercase(text::to_utf8(word)));
    start = end + 1;
  }
  if (kept.empty()) return std::string(relative_path);
  return text::join(kept, " ");
}

}  // namespace knowledge_core::context
