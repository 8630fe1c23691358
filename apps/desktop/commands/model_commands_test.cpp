#include <gtest/gtest.h>

#include "commands/desk_fixture.h"
#include "platform/sha256.h"
#include "testing/http_server.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;
namespace files = kc::embedding::model;
using kc::testing::HttpServer;

class Models : public ::testing::Test {
 protected:
  Models() {
    desk.services().settings.embedder_model = served("test-embedder", "/e/", 1, 300'000);
    desk.services().settings.judge_model = served("test-judge", "/j/", 2, 1'000);
  }
  files::ModelRecord served(const std::string& name, const std::string& path, char seed, std::size_t size,
                            std::chrono::milliseconds delay = {}) {
    std::string weights(size, seed);
    std::string tokenizer = "{\"t\":" + std::to_string(seed) + "}";
    server.serve(path + "model.onnx", {.body = weights, .delay = delay});
    server.serve(path + "tokenizer.json", {.body = tokenizer});
    return {name, name + "@1", "MIT",
            {{"model.onnx", server.url(path + "model.onnx"), kc::platform::sha256_hex(weights), weights.size()},
             {"tokenizer.json", server.url(path + "tokenizer.json"), kc::platform::sha256_hex(tokenizer),
              tokenizer.size()}}};
  }
  HttpServer server;
  Desk desk;
};

TEST_F(Models, InstallReportsTheLastMessageThenStatusThenRemove) {
  EXPECT_EQ(desk.call("model_status").value["installed"], false);
  testing::Sent sent;
  auto installed = desk.call("install_model", R"({"onProgress":1})", &sent);
  ASSERT_TRUE(installed.ok()) << installed.text();
  EXPECT_EQ(installed.text(),
            R"({"name":"test-embedder","generation":"test-embedder@1","license":"MIT","installed":true,"downloadBytes":300007.0})");
  auto messages = sent.all();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(wire::write(messages.back()), R"({"done":300007.0,"total":300007.0})");
  EXPECT_EQ(desk.call("model_status").value["installed"], true);

  // Everything already there: nothing downloaded, one message with done = total.
  std::size_t requests = server.requests().size();
  testing::Sent again;
  ASSERT_TRUE(desk.call("install_model", R"({"onProgress":1})", &again).ok());
  EXPECT_EQ(server.requests().size(), requests);
  ASSERT_EQ(again.all().size(), 1u);
  EXPECT_EQ(again.all()[0]["done"], again.all()[0]["total"]);

  auto slot = std::make_shared<testing::HashSlot>();
  desk.services().semantic.embedder = slot;
  auto removed = desk.call("remove_model");
  ASSERT_TRUE(removed.ok()) << removed.text();
  EXPECT_EQ(removed.value["installed"], false);
  EXPECT_EQ(slot->releases, 1);
  EXPECT_EQ(desk.call("model_status").value["installed"], false);
}

TEST_F(Models, JudgeHasItsOwnCommands) {
  EXPECT_EQ(desk.call("judge_status").value["name"], "test-judge");
  ASSERT_TRUE(desk.call("install_judge", R"({"onProgress":2})").ok());
  EXPECT_EQ(desk.call("judge_status").value["installed"], true);
  EXPECT_EQ(desk.call("model_status").value["installed"], false);
  EXPECT_EQ(desk.call("remove_judge").value["installed"], false);
}

TEST_F(Models, SlowDownloadIsPacedAndEndsWithTheWholeCount) {
  desk.services().settings.embedder_model = served("slow", "/s/", 3, 200'000, std::chrono::milliseconds(400));
  testing::Sent sent;
  ASSERT_TRUE(desk.call("install_model", R"({"onProgress":1})", &sent).ok());
  auto messages = sent.all();
  ASSERT_GE(messages.size(), 1u);
  EXPECT_LE(messages.size(), 4u);  // 400 ms of waiting gives at most a few paced messages
  EXPECT_EQ(messages.back()["done"], messages.back()["total"]);
}

TEST_F(Models, RemovalWaitsForEveryEmbeddingJob) {
  auto job = desk.services().semantic.jobs.start(std::string(64, 'c'), nullptr);
  ASSERT_TRUE(job);
  ASSERT_TRUE(desk.services().semantic.jobs.pause(std::string(64, 'c')));  // paused but not ended
  EXPECT_EQ(desk.call("remove_model").text(),
            R"({"code":"BUSY","message":"임베딩이 끝나거나 일시 중지한 뒤에 지울 수 있습니다.","retryable":true})");
}

TEST_F(Models, LockHeldElsewhereIsBusy) {
  auto lock = files::lock_model(files::model_folder(desk.state(), desk.services().settings.embedder_model));
  ASSERT_TRUE(lock);
  EXPECT_EQ(code_of(desk.call("install_model", R"({"onProgress":1})")), "BUSY");
  EXPECT_EQ(code_of(desk.call("remove_model")), "BUSY");
}

}  // namespace
}  // namespace mindloft::desktop
