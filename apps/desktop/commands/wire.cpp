#include "commands/wire.h"

#include <array>
#include <charconv>
#include <cstring>
#include <vector>

#include "text/json.h"
#include "text/unicode.h"

namespace mindloft::desktop::wire {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8_run(const char* first, const char* last) {
  const auto* p = reinterpret_cast<const unsigned char*>(first);
  const auto* end = reinterpret_cast<const unsigned char*>(last);
  while (p < end) {
    if (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    auto follows = [&](std::ptrdiff_t k) { return (p[k] & 0xC0) == 0x80; };
    if (c < 0xC2) return false;
    if (c < 0xE0) {
      if (end - p < 2 || !follows(1)) return false;
      p += 2;
    } else if (c < 0xF0) {
      if (end - p < 3 || !follows(1) || !follows(2)) return false;
      if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0)) return false;
      p += 3;
    } else if (c < 0xF5) {
      if (end - p < 4 || !follows(1) || !follows(2) || !follows(3)) return false;
      if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90)) return false;
      p += 4;
    } else {
      return false;
    }
  }
  return true;
}

// A JSON reader for call arguments, written for the two large things a call
// carries: note text (long strings, copied in runs between escapes) and
// image bytes (long arrays of small numbers, collected straight into a
// binary value). Strict: one value, valid UTF-8, no key twice, depth at
// most 512.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<Arguments> document() {
    Arguments v;
    if (!value(v, 0)) return std::nullopt;
    skip_white();
    if (at_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr int kMaxDepth = 512;

  void skip_white() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool value(Arguments& out, int depth) {
    if (depth > kMaxDepth) return false;
    skip_white();
    if (at_ >= s_.size()) return false;
    switch (s_[at_]) {
      case '{': return object(out, depth);
      case '[': return array(out, depth);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't': out = true; return literal("true");
      case 'f': out = false; return literal("false");
      case 'n': out = nullptr; return literal("null");
      default: return number(out);
    }
  }

  bool object(Arguments& out, int depth) {
    ++at_;
    out = Arguments::object();
    skip_white();
    if (at_ < s_.size() && s_[at_] == '}') {
      ++at_;
      return true;
    }
    for (;;) {
      skip_white();
      std::string key;
      if (at_ >= s_.size() || s_[at_] != '"' || !string(key)) return false;
      skip_white();
      if (at_ >= s_.size() || s_[at_] != ':') return false;
      ++at_;
      if (out.contains(key)) return false;  // a key named twice makes the call unreadable
      Arguments v;
      if (!value(v, depth + 1)) return false;
      out.emplace(std::move(key), std::move(v));
      skip_white();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (s_[at_] != '}') return false;
      ++at_;
      return true;
    }
  }

  // A plain integer 0..255 followed by a separator: the byte's value.
  std::optional<std::uint8_t> small_number() {
    std::size_t i = at_;
    unsigned v = 0;
    std::size_t digits = 0;
    while (i < s_.size() && s_[i] >= '0' && s_[i] <= '9' && digits < 4) {
      v = v * 10 + static_cast<unsigned>(s_[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || v > 255 || (digits > 1 && s_[at_] == '0')) return std::nullopt;
    if (i < s_.size() && (s_[i] == '.' || s_[i] == 'e' || s_[i] == 'E' || (s_[i] >= '0' && s_[i] <= '9')))
      return std::nullopt;
    at_ = i;
    return static_cast<std::uint8_t>(v);
  }

  bool array(Arguments& out, int depth) {
    ++at_;
    skip_white();
    if (at_ < s_.size() && s_[at_] == ']') {
      ++at_;
      out = Arguments::array();
      return true;
    }
    Arguments::binary_t::container_type bytes;
    bool bytes_only = true;
    Arguments list = Arguments::array();
    for (;;) {
      skip_white();
      std::optional<std::uint8_t> b = bytes_only ? small_number() : std::nullopt;
      if (b) {
        bytes.push_back(*b);
      } else {
        if (bytes_only) {
          // The array holds something else: the bytes so far become numbers again.
          bytes_only = false;
          for (auto x : bytes) list.push_back(x);
          bytes.clear();
        }
        Arguments v;
        if (!value(v, depth + 1)) return false;
        list.push_back(std::move(v));
      }
      skip_white();
      if (at_ >= s_.size()) return false;
      if (s_[at_] == ',') {
        ++at_;
        continue;
      }
      if (s_[at_] != ']') return false;
      ++at_;
      out = bytes_only ? Arguments::binary(std::move(bytes)) : std::move(list);
      return true;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  std::optional<unsigned> hex4() {
    if (at_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex(s_[at_ + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    at_ += 4;
    return v;
  }

  // The bytes up to the closing quote of the string starting at `at`: an upper bound of its
  // text, so that a note's megabytes are copied once rather than regrown.
  std::size_t token_length(std::size_t at) const {
    for (std::size_t quote = s_.find('"', at); quote != std::string_view::npos; quote = s_.find('"', quote + 1)) {
      std::size_t slashes = 0;
      while (quote - slashes > at && s_[quote - slashes - 1] == '\\') ++slashes;
      if (slashes % 2 == 0) return quote - at;
    }
    return 0;
  }

  // Where the run from `at` ends: the first quote, backslash or control character (or the end).
  std::size_t run_end(std::size_t at) const {
    const char* begin = s_.data();
    return static_cast<std::size_t>(knowledge_core::json::unescaped_run_end(begin + at, begin + s_.size()) - begin);
  }


  bool string(std::string& out) {
    ++at_;  // the opening quote
    out.reserve(token_length(at_));
    for (;;) {
      // A run without escapes is checked and copied whole: note text is mostly such runs.
      // A run holds no quote, backslash or control character: no character is split between two.
      const std::size_t run = run_end(at_);
      if (!valid_utf8_run(s_.data() + at_, s_.data() + run)) return false;
      out.append(s_.data() + at_, run - at_);
      at_ = run;
      if (at_ >= s_.size()) return false;
      char c = s_[at_++];
      if (c == '"') return true;  // escapes only ever add whole, valid characters
      if (c != '\\' || at_ >= s_.size()) return false;  // a raw control character
      char e = s_[at_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto u = hex4();
          if (!u) return false;
          char32_t cp = *u;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!literal("\\u")) return false;
            auto low = hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
          }
          knowledge_core::text::append_utf8(out, cp);
          break;
        }
        default: return false;
      }
    }
  }

  bool number(Arguments& out) {
    std::size_t start = at_;
    bool negative = at_ < s_.size() && s_[at_] == '-';
    if (negative) ++at_;
    std::size_t int_start = at_;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
    std::size_t int_digits = at_ - int_start;
    if (int_digits == 0 || (int_digits > 1 && s_[int_start] == '0')) return false;
    bool fraction = false;
    if (at_ < s_.size() && s_[at_] == '.') {
      fraction = true;
      ++at_;
      std::size_t f = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      if (at_ == f) return false;
    }
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      fraction = true;
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      std::size_t e = at_;
      while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9') ++at_;
      if (at_ == e) return false;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + at_;
    if (!fraction) {
      if (negative) {
        std::int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      } else {
        std::uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out = v;
          return true;
        }
      }
    }
    double d = 0;
    if (std::from_chars(first, last, d).ec != std::errc()) return false;
    out = d;
    return true;
  }

  std::string_view s_;
  std::size_t at_ = 0;
};

struct ByteTexts {
  std::array<std::array<char, 4>, 256> text{};
  std::array<std::uint8_t, 256> size{};
  ByteTexts() {
    for (int i = 0; i < 256; ++i) {
      auto s = std::to_string(i);
      std::memcpy(text[i].data(), s.data(), s.size());
      size[i] = static_cast<std::uint8_t>(s.size());
    }
  }
};

void append_bytes(std::string& out, const Json::binary_t& bytes) {
  static const ByteTexts table;
  std::size_t at = out.size();
  out.resize(at + 2 + bytes.size() * 4);
  char* p = out.data() + at;
  *p++ = '[';
  bool first = true;
  for (std::uint8_t b : bytes) {
    if (!first) *p++ = ',';
    first = false;
    std::memcpy(p, table.text[b].data(), 4);
    p += table.size[b];
  }
  *p++ = ']';
  out.resize(static_cast<std::size_t>(p - out.data()));
}

void append_string(std::string& out, const std::string& text) {
  if (!valid_utf8(text)) {
    out += knowledge_core::json::dump(Json(text));
    return;
  }
  knowledge_core::json::append_quoted(out, text);
}

void append(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        out += knowledge_core::json::quote(it.key());
        out.push_back(':');
        append(out, it.value());
      }
      out.push_back('}');
      return;
    }
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        append(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::binary: append_bytes(out, v.get_binary()); return;
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); return;
    default: out += knowledge_core::json::dump(v); return;
  }
}

}  // namespace

std::optional<Arguments> read_arguments(std::string_view text) {
  try {
    return Reader(text).document();
  } catch (...) {
    return std::nullopt;  // out of memory for a huge call
  }
}

bool valid_utf8(std::string_view text) { return valid_utf8_run(text.data(), text.data() + text.size()); }

std::string write(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace mindloft::desktop::wire
