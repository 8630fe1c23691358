#include "model_host/protocol.h"

#include <array>
#include <cmath>
#include <optional>

#include "platform/unix_socket.h"
#include "text/json.h"

namespace knowledge_core::model_host {

namespace {

using json::Record;
using json::Value;

std::unexpected<VaultError> unreadable() { return std::unexpected(communication_error()); }

std::optional<std::uint32_t> as_u32(const Value& v) {
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::optional<std::string> as_string(const Value& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<bool> as_bool(const Value& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

std::optional<std::vector<std::string>> as_strings(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& s : v) {
    if (!s.is_string()) return std::nullopt;
    out.push_back(s.get<std::string>());
  }
  return out;
}

// A number that is a finite 32-bit float; null (a non-finite value written
// by the other side) or anything else is refused.
std::optional<float> as_f32(const Value& v) {
  if (!v.is_number()) return std::nullopt;
  auto f = static_cast<float>(v.get<double>());
  if (!std::isfinite(f)) return std::nullopt;
  return f;
}

std::optional<std::vector<float>> as_floats(const Value& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<float> out;
  out.reserve(v.size());
  for (const auto& x : v) {
    auto f = as_f32(x);
    if (!f) return std::nullopt;
    out.push_back(*f);
  }
  return out;
}

// The values of a message's keys, from an object (any order, unknown keys
// skipped, each required) or from an array in the written order.
template <std::size_t N>
std::optional<std::array<const Value*, N>> fields(const Value& v, const std::array<std::string_view, N>& names,
                                                  std::size_t array_offset) {
  std::array<const Value*, N> out{};
  if (v.is_object()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto it = v.find(std::string(names[i]));
      if (it == v.end()) return std::nullopt;
      out[i] = &*it;
    }
    return out;
  }
  if (v.is_array()) {
    if (v.size() != N + array_offset) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) out[i] = &v[i + array_offset];
    return out;
  }
  return std::nullopt;
}

Record floats_json(const std::vector<float>& values) {
  Record a = Record::array();
  for (float f : values) a.push_back(json::f32(f));
  return a;
}

}  // namespace

VaultError communication_error() {
  return vault::error(code::semantic_unavailable, "공유 모델 프로세스와 통신하지 못했습니다.");
}

VaultError version_error() {
  return vault::error(code::semantic_unavailable, "공유 모델 프로세스의 버전이 다릅니다. 다시 시도하세요.");
}

std::string serialize(const Request& r) {
  Record j = Record::object();
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, request::Hello>) {
          j["op"] = "hello";
          j["protocol"] = m.protocol;
        } else if constexpr (std::is_same_v<T, request::Embed>) {
          j["op"] = "embed";
          j["protocol"] = m.protocol;
          j["generation"] = m.generation;
          j["query"] = m.query;
          j["texts"] = m.texts;
        } else if constexpr (std::is_same_v<T, request::Judge>) {
          j["op"] = "judge";
          j["protocol"] = m.protocol;
          j["generation"] = m.generation;
          j["request"] = m.request;
          j["passages"] = m.passages;
        } else {
          j["op"] = "quit";
        }
      },
      r);
  return json::dump(j);
}

std::string serialize(const Reply& r) {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        Record j = Record::object();
        if constexpr (std::is_same_v<T, reply::Hello>) {
          Record h = Record::object();
          h["protocol"] = m.protocol;
          h["embedder"] = m.embedder;
          h["judge"] = m.judge;
          j["hello"] = std::move(h);
        } else if constexpr (std::is_same_v<T, reply::Vectors>) {
          Record a = Record::array();
          for (const auto& v : m.vectors) a.push_back(floats_json(v));
          j["vectors"] = std::move(a);
        } else if constexpr (std::is_same_v<T, reply::Scores>) {
          j["scores"] = floats_json(m.scores);
        } else if constexpr (std::is_same_v<T, reply::Done>) {
          return "\"done\"";
        } else {
          j["failed"] = Record::parse(m.error.serialize());
        }
        return json::dump(j);
      },
      r);
}

Result<Request> parse_request(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return unreadable();
  const Value& v = *parsed;
  std::optional<std::string> op;
  std::size_t offset = 0;
  if (v.is_object()) {
    auto it = v.find("op");
    if (it == v.end()) return unreadable();
    op = as_string(*it);
  } else if (v.is_array() && !v.empty()) {
    op = as_string(v[0]);
    offset = 1;
  }
  if (!op) return unreadable();

  if (*op == "hello") {
    auto f = fields<1>(v, {"protocol"}, offset);
    if (!f) return unreadable();
    auto protocol = as_u32(*(*f)[0]);
    if (!protocol) return unreadable();
    return request::Hello{*protocol};
  }
  if (*op == "embed") {
    auto f = fields<4>(v, {"protocol", "generation", "query", "texts"}, offset);
    if (!f) return unreadable();
    auto protocol = as_u32(*(*f)[0]);
    auto generation = as_string(*(*f)[1]);
    auto query = as_bool(*(*f)[2]);
    auto texts = as_strings(*(*f)[3]);
    if (!protocol || !generation || !query || !texts) return unreadable();
    return request::Embed{*protocol, std::move(*generation), *query, std::move(*texts)};
  }
  if (*op == "judge") {
    auto f = fields<4>(v, {"protocol", "generation", "request", "passages"}, offset);
    if (!f) return unreadable();
    auto protocol = as_u32(*(*f)[0]);
    auto generation = as_string(*(*f)[1]);
    auto question = as_string(*(*f)[2]);
    auto passages = as_strings(*(*f)[3]);
    if (!protocol || !generation || !question || !passages) return unreadable();
    return request::Judge{*protocol, std::move(*generation), std::move(*question), std::move(*passages)};
  }
  if (*op == "quit") {
    if (v.is_array() && v.size() != 1) return unreadable();
    return request::Quit{};
  }
  return unreadable();
}

Result<Reply> parse_reply(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return unreadable();
  const Value& v = *parsed;
  if (v.is_string()) {
    if (v.get<std::string>() == "done") return reply::Done{};
    return unreadable();
  }
  if (!v.is_object() || v.size() != 1) return unreadable();
  const auto& [kind, content] = *v.items().begin();
  if (kind == "hello") {
    auto f = fields<3>(content, {"protocol", "embedder", "judge"}, 0);
    if (!f) return unreadable();
    auto protocol = as_u32(*(*f)[0]);
    auto embedder = as_string(*(*f)[1]);
    auto judge = as_string(*(*f)[2]);
    if (!protocol || !embedder || !judge) return unreadable();
    return reply::Hello{*protocol, std::move(*embedder), std::move(*judge)};
  }
  if (kind == "vectors") {
    if (!content.is_array()) return unreadable();
    reply::Vectors out;
    out.vectors.reserve(content.size());
    for (const auto& row : content) {
      auto floats = as_floats(row);
      if (!floats) return unreadable();
      out.vectors.push_back(std::move(*floats));
    }
    return out;
  }
  if (kind == "scores") {
    auto floats = as_floats(content);
    if (!floats) return unreadable();
    return reply::Scores{std::move(*floats)};
  }
  if (kind == "failed") {
    auto error = VaultError::deserialize(content.dump());
    if (!error) return unreadable();
    return reply::Failed{std::move(*error)};
  }
  return unreadable();
}

Result<void> write_body(const platform::Fd& socket, std::string_view body) {
  if (body.size() > 0xFFFFFFFFull) return unreadable();
  auto n = static_cast<std::uint32_t>(body.size());
  std::array<char, 4> head{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                           static_cast<char>(n)};
  // One write for a frame: the reader wakes once, not for the length alone.
  std::string frame;
  frame.reserve(head.size() + body.size());
  frame.append(head.data(), head.size());
  frame.append(body);
  KC_TRY_MAP(platform::send_all(socket, frame), io_failed<VaultError>);
  return {};
}

Result<std::string> read_body(const platform::Fd& socket) {
  std::array<unsigned char, 4> head{};
  KC_TRY_MAP(platform::receive_exact(socket, reinterpret_cast<char*>(head.data()), head.size()),
             io_failed<VaultError>);
  std::uint64_t n = (std::uint64_t{head[0]} << 24) | (std::uint64_t{head[1]} << 16) | (std::uint64_t{head[2]} << 8) |
                    std::uint64_t{head[3]};
  if (n > kMaxFrame) return unreadable();
  std::string body(n, '\0');
  KC_TRY_MAP(platform::receive_exact(socket, body.data(), body.size()), io_failed<VaultError>);
  return body;
}

}  // namespace knowledge_core::model_host
