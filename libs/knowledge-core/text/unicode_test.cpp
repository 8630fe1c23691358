#include "text/unicode.h"

#include <gtest/gtest.h>

namespace knowledge_core::text {
namespace {

TEST(Unicode, Utf8ValidityAndLossyReading) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"한글", true, "한글"},
      {"\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a\uFFFD" "b"},
      {"\xC0\xAF", false, "\uFFFD\uFFFD"},              // overlong
      {"\xED\xA0\x80", false, "\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xE2\x82", false, "\uFFFD"},                    // truncated: one maximal subpart
      {"\xF4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(valid_utf8(c.in), c.valid);
    EXPECT_EQ(utf8_lossy(c.in), c.lossy);
  }
}

TEST(Unicode, NormalisationAndCase) {
  EXPECT_EQ(nfc("\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB"), "한");
  EXPECT_EQ(nfc("e\xCC\x81"), "é");
  EXPECT_EQ(lowercase("ÀB Straße İ"), "àb straße i̇");
  EXPECT_EQ(lowercase("ΟΔΟΣ"), "οδος");  // final sigma needs the whole string
  EXPECT_EQ(count_chars("a한😀"), 3u);
  EXPECT_TRUE(is_white_space(0x3000));
  EXPECT_FALSE(is_white_space(0x200B));
  EXPECT_TRUE(ascii_iequals("MarkDown", "markdown"));
  EXPECT_FALSE(ascii_iequals("md", "mdx"));
}

TEST(Unicode, PrintableReplacesControlCharacters) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 한글 text", "plain 한글 text"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"crlf\r\nend", "crlf\r\nend"},
      {"\x1b]0;title\x07", r + "]0;title" + r},
      {"\x1b[2J\x1b[H", r + "[2J" + r + "[H"},
      {"over\rwrite", "over" + r + "write"},
      {"bell\x07 nul" + std::string(1, '\0') + " del\x7f", "bell" + r + " nul" + r + " del" + r},
      {"c1 csi \xC2\x9B" "31m, nel \xC2\x85", "c1 csi " + r + "31m, nel " + r},
      {"lone \x9b byte", "lone " + r + " byte"},
      {"trailing \r", "trailing " + r},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(printable(in), want);
  }
}

}  // namespace
}  // namespace knowledge_core::text
