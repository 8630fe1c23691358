#include "vault/context/dates.h"

#include <gtest/gtest.h>

namespace knowledge_core::context {
namespace {

TEST(ScanDate, FormsAndRefusals) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> date;
  } cases[] = {
      {"2024-03-05", "2024-03-05"},
      {"2024.3.5", "2024-03-05"},
      {"2024/03/5 memo", "2024-03-05"},
      {"2024년 3월 5일", "2024-03-05"},
      {"2024년3월5일", "2024-03-05"},
      {"회의 2024년  12월  25일 오후", "2024-12-25"},
      {"20240305", "2024-03-05"},
      {"2024-3.5", std::nullopt},    // mixed separators
      {"202403051", std::nullopt},   // nine digits
      {"2024-02-30", std::nullopt},  // no such day
      {"2024-13-01", std::nullopt},  // no such month
      {"1989-01-01", std::nullopt},  // before 1990
      {"2100-01-01", std::nullopt},  // after 2099
      {"2023-02-29", "2023-02-29"},  // February 29 in any year
      {"2024-03-051", std::nullopt}, // the day runs on into a digit
      {"12024-03-05", std::nullopt}, // the year is not where a digit run starts
      {"2024년 3월 5", std::nullopt},
      {"v1999-xx then 2025.01.12", "2025-01-12"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto found = scan_date(c.text);
    ASSERT_EQ(found.has_value(), c.date.has_value());
    if (found) EXPECT_EQ(found->date, *c.date);
  }
  // Positions are characters, the end just past the day (past "일").
  auto korean = scan_date("회의 2024년 3월 5일 끝");
  ASSERT_TRUE(korean);
  EXPECT_EQ(korean->start, 3u);
  EXPECT_EQ(korean->end, 14u);
}

TEST(NoteDate, TakenFromTheFirstPlaceThatHasOne) {
  struct Case {
    std::string_view path, title, text;
    std::optional<double> modified_at;
    std::optional<std::string_view> date;
    DateSource source;
  } cases[] = {
      {"회의/2024-03-05 standup.md", "2024-04-01 standup", "date: 2024-05-01", 0.0, "2024-03-05", DateSource::name},
      {"회의/standup.md", "2024년 3월 5일 회의", "2024-05-01", 0.0, "2024-03-05", DateSource::title},
      {"회의/standup.md", "standup", "---\ndate: 2024.5.1\n---\n", 0.0, "2024-05-01", DateSource::body},
      // Only the first eight lines are scanned.
      {"a.md", "a", "1\n2\n3\n4\n5\n6\n7\n8\n2024-05-01\n", 1741046400000.0 + 3600000.0, "2025-03-04",
       DateSource::modified},
      {"a.md", "a", "no date", -1.0, "1969-12-31", DateSource::modified},
      {"a.md", "a", "no date", std::nullopt, std::nullopt, DateSource::name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " / " + std::string(c.title));
    auto d = note_date(c.path, c.title, c.text, c.modified_at);
    ASSERT_EQ(d.has_value(), c.date.has_value());
    if (!d) continue;
    EXPECT_EQ(d->date, *c.date);
    EXPECT_EQ(d->source, c.source);
  }
  SearchHit hit;
  hit.relative_path = "2023/memo 20240101.md";
  hit.title = "2025-01-01";
  EXPECT_EQ(hit_date(hit), "2024-01-01");
  hit.relative_path = "memo.md";
  EXPECT_EQ(hit_date(hit), "2025-01-01");
  hit.title = "memo";
  EXPECT_EQ(hit_date(hit), std::nullopt);
}

TEST(SeriesKey, MembersOfASeriesShareOne) {
  struct Case {
    std::string_view title;
    std::string_view key;
  } cases[] = {
      {"Weekly report 2025-01-05", "weekly report"},
      {"Weekly report 2025-01-12", "weekly report"},
      {"Weekly 2025-01-05 / 2025-01-12", "weekly /"},
      {"3월 회의록", "회의록"},
      {"4월 회의록", "회의록"},
      {"Spec v2", "spec"},
      {"spec V1.10", "spec"},
      {"2회차 · 스터디 [3번째]", "스터디"},
      {"스터디 1주차", "스터디"},
      {"스터디_2주차주차", "스터디"},
      {"Release (v3) notes", "release notes"},
      {"vacation", "vacation"},
      {"2025-01-05 12", "journal/a.md"},  // nothing left: the path, so such notes never group
      {"", "journal/a.md"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(series_key("journal/a.md", c.title), c.key);
  }
}

}  // namespace
}  // namespace knowledge_core::context
