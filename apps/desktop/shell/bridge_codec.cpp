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

struct Request {
  Call call;
  std::optional<Edit> edit;
};

std::optional<Edit> edit_of(const Arguments& value) {
  if (!value.is_array() || value.size() != 3 || !value[0].is_number_unsigned() || !value[1].is_number_unsigned() ||
      !value[2].is_string()) {
    return std::nullopt;
  }
  return Edit{value[0].get<std::uint64_t>(), value[1].get<std::uint64_t>(), value[2].get<std::string>()};
}

// Where the JSON string token starting at `from` (its opening quote) ends, one past its closing quote.
std::optional<std::size_t> string_token_end(std::string_view text, std::size_t from) {
  if (from >= text.size() || text[from] != '"') return std::nullopt;
  for (std::size_t i = from + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The page's bridge writes {"cmd":"<name>","args":<object>} with JSON.stringify, a draft's edit
// as {"cmd":"<name>","edit":[head,tail,"middle"],"args":<object>}. Those shapes are read by hand
// so that the arguments, which may hold megabytes of text or base64, go through the command
// layer's own reader once; any other shape takes the general road.
std::optional<Request> read_envelope(std::string_view text) {
  constexpr std::string_view head = R"({"cmd":")";
  constexpr std::string_view with_edit = R"(","edit":[)";
  constexpr std::string_view middle = R"(","args":)";
  if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
  const auto name_end = text.find('"', head.size());
  if (name_end == std::string_view::npos) return std::nullopt;
  const auto name = text.substr(head.size(), name_end - head.size());
  if (name.find('\\') != std::string_view::npos) return std::nullopt;
  Request request{Call{std::string(name), {}}, std::nullopt};
  std::size_t at = name_end;
  if (text.substr(at, with_edit.size()) == with_edit) {
    // Two whole numbers and a string; the string may hold anything, so its end is found by its escapes.
    const auto first_comma = text.find(',', at + with_edit.size());
    if (first_comma == std::string_view::npos) return std::nullopt;
    const auto second_comma = text.find(',', first_comma + 1);
    if (second_comma == std::string_view::npos) return std::nullopt;
    const auto string_end = string_token_end(text, second_comma + 1);
    if (!string_end || *string_end >= text.size() || text[*string_end] != ']') return std::nullopt;
    const auto value =
        wire::read_arguments(text.substr(at + with_edit.size() - 1, *string_end + 1 - (at + with_edit.size() - 1)));
    if (!value || !(request.edit = edit_of(*value))) return std::nullopt;
    at = *string_end;
    constexpr std::string_view after_edit = R"(],"args":)";
    if (text.substr(at, after_edit.size()) != after_edit) return std::nullopt;
    at += after_edit.size();
  } else {
    if (text.substr(at, middle.size()) != middle) return std::nullopt;
    at += middle.size();
  }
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
  Request request{Call{cmd->get<std::string>(), nlohmann::json::object()}, std::nullopt};
  if (const auto args = parsed.find("args"); args != parsed.end()) {
    if (!args->is_object()) return std::nullopt;
    // Through the command layer's reader, so that byte arrays become bytes as on the fast road.
    auto read = wire::read_arguments(args->dump());
    if (!read) return std::nullopt;
    request.call.args = std::move(*read);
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

}  // namespace

std::optional<Call> read_call(std::string_view text) {
  auto request = read_envelope(text);
  if (!request) request = read_general(text);
  if (!request) return std::nullopt;
  if (request->edit && !apply(*request->edit, request->call)) return std::nullopt;
  auto call = std::optional<Call>(std::move(request->call));
  if (call->cmd == "put_image") {
    if (auto bytes = call->args.find("bytes"); bytes != call->args.end() && bytes->is_string()) {
      // Text that is not base64 stays text, and the command refuses it as the wrong type.
      if (auto raw = from_base64(bytes->get_ref<const std::string&>())) {
        *bytes = Arguments::binary(Arguments::binary_t::container_type(raw->begin(), raw->end()));
      }
    }
  }
  return call;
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
