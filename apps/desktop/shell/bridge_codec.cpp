#include "shell/bridge_codec.h"

#include <sodium.h>

namespace mindloft::desktop::shell {
namespace {

std::optional<std::string> from_base64(std::string_view text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

std::string to_base64(const std::vector<std::uint8_t>& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

void bytes_to_text(Json& value) {
  if (value.is_binary()) {
    value = to_base64(value.get_binary());
  } else if (value.is_structured()) {
    for (auto& child : value) bytes_to_text(child);
  }
}

// A draft's text sent as its difference from the base's text: the base keeps `head` UTF-16
// units at its start and `tail` at its end, with `middle` between them.
struct Edit {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::string middle;
};

std::optional<Edit> edit_of(const Arguments& value) {
  if (!value.is_array() || value.size() != 3 || !value[0].is_number_unsigned() || !value[1].is_number_unsigned() ||
      !value[2].is_string()) {
    return std::nullopt;
  }
  return Edit{value[0].get<std::uint64_t>(), value[1].get<std::uint64_t>(), value[2].get<std::string>()};
}

// A string of the arguments the page left empty because the program holds its text.
struct HeldPlace {
  std::uint64_t id = 0;
  std::vector<Arguments> path;  // keys and indexes from the argument object down
};

struct Request {
  Call call;
  std::vector<HeldPlace> held;
  std::optional<Edit> edit;
};

std::optional<std::vector<HeldPlace>> held_of(const Arguments& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<HeldPlace> out;
  for (const auto& entry : value) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_number_unsigned()) return std::nullopt;
    HeldPlace place{entry[0].get<std::uint64_t>(), {}};
    if (entry[1].is_binary()) {
      // The reader reads a path of small indexes as bytes.
      for (auto b : entry[1].get_binary()) place.path.emplace_back(static_cast<std::uint64_t>(b));
    } else if (entry[1].is_array()) {
      for (const auto& step : entry[1]) {
        if (!step.is_string() && !step.is_number_unsigned()) return std::nullopt;
        place.path.push_back(step);
      }
    } else {
      return std::nullopt;
    }
    out.push_back(std::move(place));
  }
  return out;
}

// Where the JSON value starting at `from` ends (one past it): strings are skipped whole,
// brackets counted.
std::optional<std::size_t> value_end(std::string_view text, std::size_t from) {
  int depth = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      if (i >= text.size()) return std::nullopt;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth < 0) return std::nullopt;
    } else if (c == ',' && depth == 0) {
      return i;
    }
    if (depth == 0 && (c == ']' || c == '}' || c == '"')) return i + 1;
  }
  return std::nullopt;
}

// The page's bridge writes {"cmd":"<name>","args":<object>} with JSON.stringify, and a draft's
// record as {"cmd":"<name>","held":[...],"edit":[...],"args":<object>} (either member may be
// missing). Those shapes are read by hand so that the arguments, which may hold megabytes of
// text or base64, go through the command layer's own reader once; any other shape takes the
// general road.
std::optional<Request> read_envelope(std::string_view text) {
  constexpr std::string_view head = R"({"cmd":")";
  if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
  const auto name_end = text.find('"', head.size());
  if (name_end == std::string_view::npos) return std::nullopt;
  const auto name = text.substr(head.size(), name_end - head.size());
  if (name.find('\\') != std::string_view::npos) return std::nullopt;
  Request request{Call{std::string(name), {}}, {}, std::nullopt};
  std::size_t at = name_end + 1;
  const auto member = [&](std::string_view key) -> std::optional<Arguments> {
    if (!text.substr(at).starts_with(key)) return std::nullopt;
    const auto end = value_end(text, at + key.size());
    if (!end) return std::nullopt;
    auto value = wire::read_arguments(text.substr(at + key.size(), *end - at - key.size()));
    at = *end;
    return value;
  };
  if (text.substr(at).starts_with(R"(,"held":)")) {
    const auto value = member(R"(,"held":)");
    auto held = value ? held_of(*value) : std::nullopt;
    if (!held) return std::nullopt;
    request.held = std::move(*held);
  }
  if (text.substr(at).starts_with(R"(,"edit":)")) {
    const auto value = member(R"(,"edit":)");
    if (!value || !(request.edit = edit_of(*value))) return std::nullopt;
  }
  constexpr std::string_view args_key = R"(,"args":)";
  if (!text.substr(at).starts_with(args_key)) return std::nullopt;
  at += args_key.size();
  auto args = wire::read_arguments(text.substr(at, text.size() - at - 1));
  if (!args || !args->is_object()) return std::nullopt;
  request.call.args = std::move(*args);
  return request;
}

std::optional<Request> read_general(std::string_view text) {
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return std::nullopt;
  const auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) return std::nullopt;
  Request request{Call{cmd->get<std::string>(), nlohmann::json::object()}, {}, std::nullopt};
  if (const auto args = parsed.find("args"); args != parsed.end()) {
    if (!args->is_object()) return std::nullopt;
    // Through the command layer's reader, so that byte arrays become bytes as on the fast road.
    auto read = wire::read_arguments(args->dump());
    if (!read) return std::nullopt;
    request.call.args = std::move(*read);
  }
  if (const auto held = parsed.find("held"); held != parsed.end()) {
    auto places = held_of(*held);
    if (!places) return std::nullopt;
    request.held = std::move(*places);
  }
  if (const auto edit = parsed.find("edit"); edit != parsed.end()) {
    if (!(request.edit = edit_of(*edit))) return std::nullopt;
  }
  return request;
}

// The bytes of the first `units` UTF-16 units of valid UTF-8 text; none when the text is shorter
// or the count ends inside a character written with a surrogate pair.
std::optional<std::size_t> head_bytes(std::string_view text, std::uint64_t units) {
  std::size_t at = 0;
  while (units > 0) {
    if (at >= text.size()) return std::nullopt;
    const auto lead = static_cast<unsigned char>(text[at]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::uint64_t width = length == 4 ? 2 : 1;
    if (width > units) return std::nullopt;
    at += length;
    units -= width;
  }
  return at;
}

// The same counted from the end of the text.
std::optional<std::size_t> tail_bytes(std::string_view text, std::uint64_t units) {
  std::size_t at = text.size();
  while (units > 0) {
    if (at == 0) return std::nullopt;
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const std::uint64_t width = at - start == 4 ? 2 : 1;
    if (width > units) return std::nullopt;
    at = start;
    units -= width;
  }
  return text.size() - at;
}

// Puts the draft's text back in its record: only a checkpoint's record whose text was left empty
// for the edit takes one, and the edit must fit its base.
bool apply(const Edit& edit, Call& call) {
  if (call.cmd != "checkpoint_draft") return false;
  const auto record = call.args.find("record");
  if (record == call.args.end() || !record->is_object()) return false;
  const auto base = record->find("base");
  const auto content = record->find("content");
  if (base == record->end() || !base->is_object() || content == record->end() || !content->is_string() ||
      !content->get_ref<const std::string&>().empty()) {
    return false;
  }
  const auto base_content = base->find("content");
  if (base_content == base->end() || !base_content->is_string()) return false;
  const std::string_view from = base_content->get_ref<const std::string&>();
  const auto head = head_bytes(from, edit.head);
  const auto tail = tail_bytes(from, edit.tail);
  if (!head || !tail || *head + *tail > from.size()) return false;
  std::string text;
  text.reserve(*head + edit.middle.size() + *tail);
  text.append(from.substr(0, *head)).append(edit.middle).append(from.substr(from.size() - *tail));
  *content = std::move(text);
  return true;
}

// The string at `place` in the arguments, left empty by the page, gets the held text.
bool put_back(const HeldPlace& place, const std::string& text, Arguments& args) {
  Arguments* at = &args;
  for (const auto& step : place.path) {
    if (step.is_string() && at->is_object()) {
      const auto it = at->find(step.get_ref<const std::string&>());
      if (it == at->end()) return false;
      at = &*it;
    } else if (step.is_number_unsigned() && at->is_array() && step.get<std::uint64_t>() < at->size()) {
      at = &(*at)[step.get<std::size_t>()];
    } else {
      return false;
    }
  }
  if (!at->is_string() || !at->get_ref<const std::string&>().empty()) return false;
  *at = text;
  return true;
}

std::optional<Call> finish(Request request) {
  if (request.edit && !apply(*request.edit, request.call)) return std::nullopt;
  Call call = std::move(request.call);
  if (call.cmd == "put_image") {
    if (auto bytes = call.args.find("bytes"); bytes != call.args.end() && bytes->is_string()) {
      // Text that is not base64 stays text, and the command refuses it as the wrong type.
      if (auto raw = from_base64(bytes->get_ref<const std::string&>())) {
        *bytes = Arguments::binary(Arguments::binary_t::container_type(raw->begin(), raw->end()));
      }
    }
  }
  return call;
}

}  // namespace

std::optional<Call> read_call(std::string_view text) {
  auto request = read_envelope(text);
  if (!request) request = read_general(text);
  if (!request || !request->held.empty()) return std::nullopt;
  return finish(std::move(*request));
}

std::expected<Call, Unread> read_call(std::string_view text, HeldTexts& held) {
  auto request = read_envelope(text);
  if (!request) request = read_general(text);
  if (!request) return std::unexpected(Unread::unreadable);
  for (const auto& place : request->held) {
    const auto found = held.find(place.id);
    if (!found) return std::unexpected(Unread::forgotten);
    if (!put_back(place, *found, request->call.args)) return std::unexpected(Unread::unreadable);
  }
  request->held.clear();
  auto call = finish(std::move(*request));
  if (!call) return std::unexpected(Unread::unreadable);
  return std::move(*call);
}

Json HeldTexts::hold(const Json& value) {
  Json out = Json::array();
  std::vector<Step> path;
  hold_in(value, path, out);
  return out;
}

void HeldTexts::hold_in(const Json& value, std::vector<Step>& path, Json& out) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // Text the writer would mend (not UTF-8) is not held: the page gets the mended text.
    if (text.size() < min_length || text.size() > budget_ || !wire::valid_utf8(text)) return;
    Json steps = Json::array();
    for (const auto& step : path) steps.push_back(step.key ? Json(*step.key) : Json(step.index));
    std::lock_guard lock(mu_);
    const auto number = next_++;
    texts_.emplace_back(number, std::make_shared<const std::string>(text));
    bytes_ += text.size();
    while (bytes_ > budget_) {
      bytes_ -= texts_.front().second->size();
      texts_.pop_front();
    }
    out.push_back(Json::array({number, std::move(steps)}));
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      path.push_back({&it.key(), 0});
      hold_in(it.value(), path, out);
      path.pop_back();
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      path.push_back({nullptr, i});
      hold_in(value[i], path, out);
      path.pop_back();
    }
  }
}

std::shared_ptr<const std::string> HeldTexts::find(std::uint64_t number) {
  std::lock_guard lock(mu_);
  for (auto it = texts_.begin(); it != texts_.end(); ++it) {
    if (it->first != number) continue;
    // In use again: the last to go.
    texts_.splice(texts_.end(), texts_, it);
    return texts_.back().second;
  }
  return nullptr;
}

std::string reply_text(const Answer& answer) {
  switch (answer.kind) {
    case Answer::Kind::result: {
      Json result = answer.value;
      bytes_to_text(result);
      return R"({"ok":)" + wire::write(result) + "}";
    }
    case Answer::Kind::error:
      return R"({"error":)" + wire::write(answer.value) + "}";
    case Answer::Kind::refused:
      return refusal_text(answer.refusal);
  }
  return refusal_text("");
}

std::string reply_text(const Answer& answer, HeldTexts& held) {
  if (answer.kind != Answer::Kind::result) return reply_text(answer);
  // Held before the bytes become base64 text: only texts come back.
  const auto numbers = held.hold(answer.value);
  Json result = answer.value;
  bytes_to_text(result);
  if (numbers.empty()) return R"({"ok":)" + wire::write(result) + "}";
  return R"({"ok":)" + wire::write(result) + R"(,"held":)" + wire::write(numbers) + "}";
}

std::string forgotten_text() { return R"({"forgotten":true})"; }

std::string refusal_text(std::string_view text) {
  return R"({"error":)" + Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace) + "}";
}

std::string ok_text(const Json& value) { return R"({"ok":)" + wire::write(value) + "}"; }

std::string delivery_script(long long channel, const Json& message) {
  // JSON is a JavaScript expression; the two line separators that older engines
  // refuse inside string literals are escaped by the writer's ASCII form.
  return "window.__MINDLOFT__&&window.__MINDLOFT__.deliver(" + std::to_string(channel) + "," +
         message.dump(-1, ' ', true, Json::error_handler_t::replace) + ")";
}

}  // namespace mindloft::desktop::shell
