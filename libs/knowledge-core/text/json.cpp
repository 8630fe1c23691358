#include "text/json.h"

#include <charconv>

namespace knowledge_core::json {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
}

std::string dump(const Record& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dump(const Value& j) { return j.dump(-1, ' ', false, kReplace); }
std::string dump_pretty(const Value& j) { return j.dump(2, ' ', false, kReplace); }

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

}  // namespace knowledge_core::json
