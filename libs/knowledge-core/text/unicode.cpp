#include "text/unicode.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/unistr.h>

namespace knowledge_core::text {

namespace {

icu::UnicodeString to_unicode(std::string_view s) {
  // fromUTF8 replaces ill-formed sequences with U+FFFD.
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string to_utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one scalar value at s[i]; an ill-formed sequence gives kInvalid and
// advances past its maximal subpart (the WHATWG / Unicode "best practice"
// replacement granularity).
char32_t decode(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int need;
  unsigned char lower = 0x80, upper = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lower = 0xA0;
    if (b0 == 0xED) upper = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lower = 0x90;
    if (b0 == 0xF4) upper = 0x8F;
  } else {
    ++i;
    return kInvalid;
  }
  std::size_t j = i + 1;
  for (int k = 0; k < need; ++k) {
    if (j >= s.size()) {
      i = j;
      return kInvalid;
    }
    auto b = static_cast<unsigned char>(s[j]);
    if (b < lower || b > upper) {
      i = j;
      return kInvalid;
    }
    cp = (cp << 6) | (b & 0x3F);
    lower = 0x80;
    upper = 0xBF;
    ++j;
  }
  i = j;
  return cp;
}

}  // namespace

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode(s, i) == kInvalid) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  if (valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  std::size_t i = 0;
  while (i < s.size()) append_utf8(out, next_code_point(s, i));
  return out;
}

std::string nfc(std::string_view s) {
  if (is_nfc(s)) return std::string(s);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString u = to_unicode(s);
  if (U_FAILURE(status)) return to_utf8(u);
  UErrorCode check = U_ZERO_ERROR;
  if (n->isNormalized(u, check) && U_SUCCESS(check)) return to_utf8(u);
  icu::UnicodeString out = n->normalize(u, status);
  if (U_FAILURE(status)) return to_utf8(u);
  return to_utf8(out);
}

std::string lowercase(std::string_view s) {
  icu::UnicodeString u = to_unicode(s);
  u.toLower(icu::Locale::getRoot());
  return to_utf8(u);
}

bool is_nfc(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  if (i == s.size()) return true;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status) || !valid_utf8(s)) return false;
  // The ASCII prefix is normalised and cannot combine with what follows
  // except through its last character, so the check restarts there.
  std::string_view rest = s.substr(i == 0 ? 0 : i - 1);
  bool normalized = n->isNormalizedUTF8(icu::StringPiece(rest.data(), static_cast<int32_t>(rest.size())), status);
  return U_SUCCESS(status) && normalized;
}

void append_lowercase(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return;
  }
  UChar src[2];
  int32_t src_length = 0;
  U16_APPEND_UNSAFE(src, src_length, static_cast<UChar32>(c));
  UChar dest[8];
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = u_strToLower(dest, 8, src, src_length, "", &status);
  if (U_FAILURE(status)) {
    append_utf8(out, c);
    return;
  }
  for (int32_t k = 0; k < length;) {
    UChar32 lower;
    U16_NEXT_UNSAFE(dest, k, lower);
    append_utf8(out, static_cast<char32_t>(lower));
  }
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
  auto u = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t c = decode(s, i);
  return c == kInvalid ? 0xFFFD : c;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F) {
      out += s[i++];
      continue;
    }
    if (b == '\t' || b == '\n' || (b == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) {
      out += s[i++];
      continue;
    }
    char32_t c = next_code_point(s, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
    } else {
      next_code_point(s, i);
    }
    ++n;
  }
  return n;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u32string to_utf32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(next_code_point(s, i));
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

std::string_view trim_white_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    if (!is_white_space(next_code_point(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view trim_white_end(std::string_view s) {
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && s.size() - start < 4) --start;
    std::size_t i = start;
    char32_t c = next_code_point(s, i);
    // A malformed tail decodes short of the end; it is not white space.
    if (i != s.size() || !is_white_space(c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view trim_white(std::string_view s) { return trim_white_end(trim_white_start(s)); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = next_code_point(s, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace knowledge_core::text
