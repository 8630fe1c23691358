#include <sys/stat.h>

#include <gtest/gtest.h>

#include "commands/desk_fixture.h"
#include "reranking/external.h"
#include "testing/http_server.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;
using kc::testing::HttpServer;
namespace external = kc::reranking::external;

const std::string kKey = "sk-or-v1-abcdef0123456789";

std::string save_args(bool enabled, const std::string& model, const char* key) {
  Json a = {{"enabled", enabled}, {"model", model}};
  a["key"] = key ? Json(key) : Json(nullptr);
  return a.dump();
}

class External : public ::testing::Test {
 protected:
  std::string file() { return desk.dir.read("state/external-check.json"); }
  Desk desk;
};

TEST_F(External, StatusWithoutAFileShowsTheDefaults) {
  EXPECT_EQ(desk.call("external_check_status").text(),
            R"({"enabled":false,"model":"openai/gpt-6-luna","hasKey":false,"active":false,"models":[)"
            R"({"id":"openai/gpt-6-luna","label":"OpenAI: GPT-6 Luna"},{"id":"qwen/qwen3.7-flash","label":"Qwen: Qwen3.7 Flash"},)"
            R"({"id":"google/gemini-3.1-flash-lite","label":"Google: Gemini 3.1 Flash Lite"}]})");
}

TEST_F(External, SaveWritesTheFileOwnerOnlyInKeyOrderWithoutFinalNewline) {
  auto a = desk.call("save_external_check", save_args(true, "qwen/qwen3.7-flash", ("  " + kKey + " ").c_str()));
  ASSERT_TRUE(a.ok()) << a.text();
  EXPECT_EQ(a.value["active"], true);
  EXPECT_EQ(a.text().find(kKey), std::string::npos);  // the key never leaves the core
  EXPECT_EQ(file(), "{\n  \"enabled\": true,\n  \"model\": \"qwen/qwen3.7-flash\",\n  \"key\": \"" + kKey + "\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat((desk.state() / "external-check.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Null keeps the key; blank removes it.
  ASSERT_TRUE(desk.call("save_external_check", save_args(false, "openai/gpt-6-luna", nullptr)).ok());
  EXPECT_NE(file().find(kKey), std::string::npos);
  auto cleared = desk.call("save_external_check", save_args(true, "openai/gpt-6-luna", "   "));
  EXPECT_EQ(cleared.value["hasKey"], false);
  EXPECT_EQ(cleared.value["active"], false);
  EXPECT_EQ(cleared.value["enabled"], true);
}

TEST_F(External, SealedKeyIsCarriedAndUnofferedModelsShownAsTheDefault) {
  desk.dir.write("state/external-check.json",
                 R"({"enabled":false,"model":"other/model","key":"","sealedKey":"sealed-value"})");
  EXPECT_EQ(desk.call("external_check_status").value["model"], "openai/gpt-6-luna");
  ASSERT_TRUE(desk.call("save_external_check", save_args(false, "openai/gpt-6-luna", nullptr)).ok());
  EXPECT_EQ(file(),
            "{\n  \"enabled\": false,\n  \"model\": \"openai/gpt-6-luna\",\n  \"key\": \"\",\n  \"sealedKey\": "
            "\"sealed-value\"\n}");
}

TEST_F(External, RefusedModelsAndKeysTouchNothing) {
  struct Case {
    std::string model;
    std::string key;
    std::string message;
  } cases[] = {
      {"OpenAI/GPT-6-Luna", kKey, "고를 수 있는 모델이 아닙니다."},
      {"openai/gpt-6-luna", "sk or", "API 키 형식이 아닙니다. OpenRouter에서 복사한 키를 그대로 붙여 넣으세요."},
      {"openai/gpt-6-luna", "sk-키", "API 키 형식이 아닙니다. OpenRouter에서 복사한 키를 그대로 붙여 넣으세요."},
      {"openai/gpt-6-luna", std::string(401, 'k'), "API 키 형식이 아닙니다. OpenRouter에서 복사한 키를 그대로 붙여 넣으세요."},
      {"openai/gpt-6-luna", "a\tb", "API 키 형식이 아닙니다. OpenRouter에서 복사한 키를 그대로 붙여 넣으세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto a = desk.call("save_external_check", save_args(true, c.model, c.key.c_str()));
    EXPECT_EQ(code_of(a), "INVALID_REQUEST");
    EXPECT_EQ(message_of(a), c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(desk.state() / "external-check.json"));
  EXPECT_TRUE(desk.call("save_external_check", save_args(true, "openai/gpt-6-luna", std::string(400, 'k').c_str())).ok());
}

TEST_F(External, VerifyAsksTheServerWithTheKeyAndNeverShowsIt) {
  HttpServer server;
  desk.services().settings.external_api = server.base_url() + "/api/v1";
  EXPECT_EQ(desk.call("verify_external_key", R"({"key":null})").text(),
            R"({"code":"INVALID_REQUEST","message":"API 키가 없습니다.","retryable":false})");
  EXPECT_TRUE(server.requests().empty());

  struct Case {
    int status;
    std::string body;
    std::string message;  // "" for success
  } cases[] = {
      {200, "{}", ""},
      {401, "{}", "OpenRouter가 이 API 키를 받지 않았습니다. 키를 확인하세요."},
      {402, "{}", "OpenRouter 크레딧이 부족합니다."},
      {429, "{}", "OpenRouter 요청이 너무 많습니다. 잠시 뒤 다시 시도하세요."},
      {500, R"({"error":{"message":"bad key )" + kKey + R"("}})", "***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server.serve("/api/v1/key", {.status = c.status, .body = c.body});
    auto a = desk.call("verify_external_key", Json{{"key", kKey}}.dump());
    if (c.message.empty()) {
      EXPECT_TRUE(a.ok()) << a.text();
      EXPECT_TRUE(a.value.is_null());
    } else {
      EXPECT_EQ(code_of(a), "EXTERNAL_UNAVAILABLE");
      EXPECT_NE(message_of(a).find(c.message), std::string::npos) << message_of(a);
      EXPECT_EQ(a.text().find(kKey), std::string::npos);
    }
  }
  auto sent = server.requests().back();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.target, "/api/v1/key");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + kKey);

  // A blank key means the stored one.
  ASSERT_TRUE(desk.call("save_external_check", save_args(true, "openai/gpt-6-luna", "stored-key")).ok());
  server.serve("/api/v1/key", {.status = 200});
  ASSERT_TRUE(desk.call("verify_external_key", R"({"key":"  "})").ok());
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer stored-key");
}

TEST(ExternalKeyCheck, RedirectsAreNotFollowedAndAStallEndsUnreachable) {
  HttpServer server;
  kc::testing::TempDir dir;
  server.redirect("/r/key", "/elsewhere", 302);
  server.serve("/elsewhere", {.status = 200});
  auto redirected = external::verify_key(dir.path(), kKey, server.url("/r"));
  ASSERT_FALSE(redirected);
  EXPECT_EQ(server.requests_for("/elsewhere"), 0u);

  server.serve("/s/key", {.status = 200, .body = "{}", .stall_after = 0});
  auto stalled = external::verify_key(dir.path(), kKey, server.url("/s"), std::chrono::milliseconds(300));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, "OpenRouter에 연결하지 못했습니다. 인터넷 연결을 확인하세요.");
}

}  // namespace
}  // namespace mindloft::desktop
