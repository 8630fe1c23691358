#include "text/json.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace knowledge_core::json {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string dump(const Record& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dump(const Value& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dump_pretty(const Value& j) { return j.dump(2, ' ', false, kReplace); }

std::optional<std::string> dump_exact(const Record& j) {
  try {
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;
  }
}

double f32(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  if (ec != std::errc()) return v;
  double d = v;
  std::from_chars(buf, end, d);
  return d;
}

std::optional<Value> parse(std::string_view text) {
  Value v = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

namespace {

// Builds the value like nlohmann's own DOM parser, refusing repeated keys.
class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  Value root;
  std::string problem;

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool v) override { return put(Value(v)); }
  bool number_integer(number_integer_t v) override { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Value(v)); }
  bool string(string_t& v) override { return put(Value(std::move(v))); }
  bool binary(binary_t& v) override { return put(Value::binary(std::move(v))); }

  bool start_object(std::size_t) override {
    Value* v = put_container(Value::object());
    if (!v) return false;
    stack_.push_back(v);
    return true;
  }
  bool key(string_t& k) override {
    Value& obj = *stack_.back();
    if (obj.contains(k)) {
      problem = "duplicate field `" + k + "`";
      return false;
    }
    key_slot_ = &obj[k];
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value* v = put_container(Value::array());
    if (!v) return false;
    stack_.push_back(v);
    return true;
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t pos, const std::string&, const nlohmann::detail::exception&) override {
    if (problem.empty()) problem = "malformed JSON at byte " + std::to_string(pos);
    return false;
  }

 private:
  std::vector<Value*> stack_;
  Value* key_slot_ = nullptr;

  Value* put_container(Value v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    *key_slot_ = std::move(v);
    return key_slot_;
  }
  bool put(Value v) { return put_container(std::move(v)) != nullptr; }
};

}  // namespace

std::expected<Value, std::string> parse_strict(std::string_view text) {
  StrictBuilder b;
  bool ok = Value::sax_parse(text.begin(), text.end(), &b, Value::input_format_t::json, /*strict=*/true);
  if (!ok) return std::unexpected(b.problem.empty() ? std::string("malformed JSON") : b.problem);
  return std::move(b.root);
}

std::vector<std::string> string_list(std::string_view text) {
  std::vector<std::string> out;
  auto v = parse(text);
  if (!v || !v->is_array()) return out;
  for (const auto& item : *v) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

namespace {

// Whether none of the eight bytes at `p` needs an escape. A flag is only ever
// raised where a byte really matches (a borrow starts only at one), so the
// word-level answer is exact.
bool plain_word(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
  std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

}  // namespace

const char* unescaped_run_end(const char* p, const char* end) {
  while (end - p >= 8 && plain_word(p)) p += 8;
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20) break;
    ++p;
  }
  return p;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.reserve(out.size() + s.size() + s.size() / 32 + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    const char* run = unescaped_run_end(p, end);
    out.append(p, run);
    if (run == end) break;
    auto c = static_cast<unsigned char>(*run);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    p = run + 1;
  }
  out += '"';
}

std::string quote(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace knowledge_core::json
