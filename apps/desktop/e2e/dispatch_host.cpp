// For interface tests only: the real command layer behind a pipe, so that a
// page in headless Chromium talks to it through the same wire as the window.
//   in:  {"id": n, "call": "<the bridge's request text>"}   one per line
//   out: {"id": n, "reply": "<the bridge's reply text>"}    one per line
//        {"channel": c, "message": <progress message>}
// The folder dialog answers $MINDLOFT_TEST_PICK (cancelled when unset).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "commands/dispatcher.h"
#include "shell/bridge_codec.h"

namespace {

using namespace mindloft::desktop;

std::mutex out_mutex;

void emit(const nlohmann::json& line) {
  std::lock_guard lock(out_mutex);
  std::cout << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

class EnvPicker : public FolderPicker {
 public:
  std::optional<PickedFolder> pick() override {
    const char* path = std::getenv("MINDLOFT_TEST_PICK");
    if (!path || !*path) return std::nullopt;
    return PickedFolder{std::filesystem::path(path)};
  }
};

}  // namespace

int main() {
  auto services = std::make_unique<Services>();
  services->picker = std::make_shared<EnvPicker>();
  // A small budget lets a test see the page send a text whole again once it is no longer held.
  const char* budget = std::getenv("MINDLOFT_TEST_HELD_BYTES");
  shell::HeldTexts held(budget && *budget ? std::strtoull(budget, nullptr, 10) : 64 * 1024 * 1024);
  Dispatcher dispatcher(std::move(services));  // after `held`: its answers use it until it ends
  std::string text;
  while (std::getline(std::cin, text)) {
    const auto line = nlohmann::json::parse(text, nullptr, false);
    if (!line.is_object() || !line.contains("id") || !line["call"].is_string()) continue;
    const auto id = line["id"];
    const auto call = shell::read_call(line["call"].get<std::string>(), held);
    if (!call) {
      emit({{"id", id},
            {"reply", call.error() == shell::Unread::forgotten ? shell::forgotten_text()
                                                                : shell::refusal_text("요청을 읽지 못했습니다.")}});
      continue;
    }
    const ChannelFactory channels = [](const Arguments& value) -> std::optional<Channel> {
      if (!value.is_number_integer()) return std::nullopt;
      const auto channel = value.get<long long>();
      return Channel([channel](const Json& message) {
        emit({{"channel", channel}, {"message", nlohmann::json::parse(wire::write(message))}});
        return true;
      });
    };
    const bool offered = dispatcher.call(
        call->cmd, call->args, [id, &held](Answer a) { emit({{"id", id}, {"reply", shell::reply_text(a, held)}}); },
        channels);
    if (!offered) emit({{"id", id}, {"reply", shell::refusal_text(call->cmd + ": 이 명령은 없습니다.")}});
  }
  return 0;
}
