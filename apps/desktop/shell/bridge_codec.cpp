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

// The page's bridge writes {"cmd":"<name>","args":<object>} with JSON.stringify. That shape is
// read by hand so that the arguments, which may hold megabytes of base64, go through the
// command layer's own reader once; any other shape takes the general road.
std::optional<Call> read_envelope(std::string_view text) {
  constexpr std::string_view head = R"({"cmd":")";
  constexpr std::string_view middle = R"(","args":)";
  if (!text.starts_with(head) || !text.ends_with('}')) return std::nullopt;
  const auto name_end = text.find('"', head.size());
  if (name_end == std::string_view::npos) return std::nullopt;
  const auto name = text.substr(head.size(), name_end - head.size());
  if (name.find('\\') != std::string_view::npos || text.substr(name_end, middle.size()) != middle) return std::nullopt;
  auto args = wire::read_arguments(text.substr(name_end + middle.size(), text.size() - name_end - middle.size() - 1));
  if (!args || !args->is_object()) return std::nullopt;
  return Call{std::string(name), std::move(*args)};
}

std::optional<Call> read_general(std::string_view text) {
  auto request = nlohmann::json::parse(text, nullptr, false);
  if (!request.is_object()) return std::nullopt;
  const auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return std::nullopt;
  Call call{cmd->get<std::string>(), nlohmann::json::object()};
  if (const auto args = request.find("args"); args != request.end()) {
    if (!args->is_object()) return std::nullopt;
    // Through the command layer's reader, so that byte arrays become bytes as on the fast road.
    auto read = wire::read_arguments(args->dump());
    if (!read) return std::nullopt;
    call.args = std::move(*read);
  }
  return call;
}

}  // namespace

std::optional<Call> read_call(std::string_view text) {
  auto call = read_envelope(text);
  if (!call) call = read_general(text);
  if (!call) return std::nullopt;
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
