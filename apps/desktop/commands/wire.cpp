#include "commands/wire.h"

#include <array>
#include <cstring>
#include <vector>

#include "text/json.h"

namespace mindloft::desktop::wire {

namespace {

// Builds the argument value from parser events, collapsing byte arrays as
// they arrive so that five million numbers never become five million nodes.
class ArgumentBuilder {
 public:
  using number_integer_t = Arguments::number_integer_t;
  using number_unsigned_t = Arguments::number_unsigned_t;
  using number_float_t = Arguments::number_float_t;
  using string_t = Arguments::string_t;
  using binary_t = Arguments::binary_t;

  bool null() { return add(Arguments(nullptr)); }
  bool boolean(bool v) { return add(Arguments(v)); }
  bool number_integer(number_integer_t v) { return add(Arguments(v)); }
  bool number_unsigned(number_unsigned_t v) {
    if (!frames_.empty() && frames_.back().bytes_only && v <= 255) {
      frames_.back().bytes.push_back(static_cast<std::uint8_t>(v));
      return true;
    }
    return add(Arguments(v));
  }
  bool number_float(number_float_t v, const string_t&) { return add(Arguments(v)); }
  bool string(string_t& v) { return add(Arguments(std::move(v))); }
  bool binary(binary_t& v) { return add(Arguments::binary(std::move(v))); }

  bool start_object(std::size_t) {
    frames_.push_back(Frame{Arguments::object()});
    return true;
  }
  bool key(string_t& k) {
    auto& f = frames_.back();
    if (f.value.contains(k)) return false;  // a key named twice makes the call unreadable
    f.key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    frames_.push_back(Frame{Arguments::array()});
    frames_.back().bytes_only = true;
    return true;
  }
  bool end_array() {
    auto& f = frames_.back();
    if (f.bytes_only && !f.bytes.empty()) f.value = Arguments::binary(std::move(f.bytes));
    return close();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Arguments result() { return std::move(root_); }

 private:
  struct Frame {
    Arguments value;
    std::string key;
    bool bytes_only = false;
    std::vector<std::uint8_t> bytes;
  };

  bool add(Arguments v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& f = frames_.back();
    if (f.value.is_object()) {
      f.value.emplace(std::move(f.key), std::move(v));
      return true;
    }
    if (f.bytes_only) {
      // The array holds something else: the bytes so far become numbers again.
      f.bytes_only = false;
      for (auto b : f.bytes) f.value.push_back(b);
      f.bytes.clear();
    }
    f.value.push_back(std::move(v));
    return true;
  }

  bool close() {
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    return add(std::move(f.value));
  }

  std::vector<Frame> frames_;
  Arguments root_;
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
    default: out += knowledge_core::json::dump(v); return;
  }
}

}  // namespace

std::optional<Arguments> read_arguments(std::string_view text) {
  ArgumentBuilder builder;
  bool ok = false;
  try {
    ok = Arguments::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true,
                              /*ignore_comments=*/false);
  } catch (...) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return builder.result();
}

std::string write(const Json& value) {
  std::string out;
  append(out, value);
  return out;
}

}  // namespace mindloft::desktop::wire
