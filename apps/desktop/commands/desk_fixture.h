// For the command tests: a dispatcher over a temporary state folder, a
// folder dialog that answers what the test queued, and calls that wait for
// their answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/dispatcher.h"
#include "platform/fs.h"
#include "testing/hash_embedder.h"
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

// The shared slot over the deterministic embedder: passages two at a time,
// asking before each pair whether to go on.
class HashSlot : public EmbeddingSlot {
 public:
  std::string generation() const override { return inner.generation(); }
  kc::TextEmbedder& embedder() override { return inner; }
  [[nodiscard]] kc::Result<std::vector<kc::embedding::Vector>> embed_passages(const std::vector<std::string>& texts,
                                                                const std::function<bool()>& keep_going) override {
    std::vector<kc::embedding::Vector> out;
    for (std::size_t i = 0; i < texts.size(); i += 2) {
      if (!keep_going()) return std::unexpected(kc::vault::error(kc::code::embedding_paused, "임베딩을 일시 중지했습니다."));
      if (step_delay.count() > 0) std::this_thread::sleep_for(step_delay);
      std::vector<std::string> pair(texts.begin() + i, texts.begin() + std::min(i + 2, texts.size()));
      auto v = KC_TRY(inner.embed(pair, false));
      out.insert(out.end(), v.begin(), v.end());
    }
    return out;
  }
  bool release_if_idle(std::chrono::milliseconds) override {
    ++releases;
    return true;
  }
  knowledge_core::testing::HashEmbedder inner;
  std::chrono::milliseconds step_delay{0};
  std::atomic<int> releases{0};
};

// A model record with two small files, and those files put in place as an
// installed model has them (the installed test looks at sizes only).
inline kc::embedding::model::ModelRecord small_model(const std::string& name) {
  kc::embedding::model::ModelRecord r{name, std::string(kc::embedding::kEmbedderGeneration), "MIT", {}};
  r.files = {{"model.onnx", "", std::string(64, '0'), 10}, {"tokenizer.json", "", std::string(64, '0'), 5}};
  return r;
}
inline void place_model(const fs::path& state, const kc::embedding::model::ModelRecord& r) {
  auto dir = kc::embedding::model::model_folder(state, r);
  fs::create_directories(dir);
  for (const auto& f : r.files) {
    std::ofstream(dir / f.name, std::ios::binary) << std::string(f.bytes, 'm');
  }
}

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
  // `state`: another window's state folder (a second process of the program).
  explicit Desk(std::optional<fs::path> state = std::nullopt) : state_(state.value_or(dir.path() / "state")) {
    auto s = std::make_unique<Services>();
    s->settings.state_folder = state_;
    s->picker = picker;
    dispatcher = std::make_unique<Dispatcher>(std::move(s));
  }

  Services& services() { return dispatcher->services(); }
  fs::path state() const { return state_; }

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
  fs::path state_;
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
