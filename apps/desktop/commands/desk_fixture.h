// For the command tests: a dispatcher over a temporary state folder, a
// folder dialog that answers what the test queued, and calls that wait for
// their answer.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "testing/temp.h"

namespace mindloft::desktop::testing {

namespace fs = std::filesystem;

class QueuedPicker : public FolderPicker {
 public:
  std::optional<PickedFolder> pick() override {
    std::lock_guard lock(mu_);
    if (choices.empty()) return std::nullopt;
    auto c = choices.front();
    choices.pop_front();
    if (!c) return std::nullopt;
    if (c->native() == "throw") throw std::runtime_error("dialog failed");
    if (c->native() == "remote") return PickedFolder{};
    return PickedFolder{*c};
  }
  // nullopt: cancel; "remote": a choice without a local path; "throw": the dialog fails.
  std::deque<std::optional<fs::path>> choices;

 private:
  std::mutex mu_;
};

// Messages sent on the channels of one call, in order.
struct Sent {
  std::mutex mu;
  std::vector<Json> messages;
  std::vector<Json> all() {
    std::lock_guard lock(mu);
    return messages;
  }
};

class Desk {
 public:
  Desk() {
    auto s = std::make_unique<Services>();
    s->settings.state_folder = dir.path() / "state";
    s->picker = picker;
    dispatcher = std::make_unique<Dispatcher>(std::move(s));
  }

  Services& services() { return dispatcher->services(); }
  fs::path state() const { return dir.path() / "state"; }

  // A notes folder under the test's folder, with files.
  fs::path folder(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files = {}) {
    for (const auto& [rel, bytes] : files) dir.write(name + "/" + rel, bytes);
    fs::create_directories(dir.path() / name);
    return dir.path() / name;
  }

  // Calls and waits for the answer (the call must be offered).
  Answer call(std::string_view name, std::string_view args = "{}", Sent* sent = nullptr) {
    std::promise<Answer> answer;
    auto future = answer.get_future();
    bool offered = dispatcher->call_text(
        name, args, [&answer](Answer a) { answer.set_value(std::move(a)); }, channels(sent));
    EXPECT_TRUE(offered) << name;
    if (!offered) return Answer::refused("not offered");
    return future.get();
  }

  // Opens the folder through the dialog; its vault id.
  std::string open(const fs::path& folder, std::optional<std::string> previous = std::nullopt) {
    picker->choices.push_back(folder);
    std::string args = previous ? R"({"previousVaultId":")" + *previous + "\"}" : "{}";
    auto a = call("open_folder", args);
    EXPECT_TRUE(a.ok()) << a.text();
    return a.ok() ? a.value["vaultId"].get<std::string>() : std::string();
  }

  static ChannelFactory channels(Sent* sent) {
    return [sent](const Arguments& v) -> std::optional<Channel> {
      if (!v.is_number_unsigned()) return std::nullopt;  // a channel is named by its number
      return Channel([sent](const Json& m) {
        if (!sent) return false;
        std::lock_guard lock(sent->mu);
        sent->messages.push_back(m);
        return true;
      });
    };
  }

  knowledge_core::testing::TempDir dir;
  std::shared_ptr<QueuedPicker> picker = std::make_shared<QueuedPicker>();
  std::unique_ptr<Dispatcher> dispatcher;
};

inline std::string code_of(const Answer& a) {
  return a.kind == Answer::Kind::error ? a.value["code"].get<std::string>() : std::string();
}
inline std::string message_of(const Answer& a) {
  return a.kind == Answer::Kind::error ? a.value["message"].get<std::string>() : std::string();
}

}  // namespace mindloft::desktop::testing
