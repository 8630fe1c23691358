#include "reranking/external.h"

#include <gtest/gtest.h>

#include "testing/http_server.h"
#include "testing/temp.h"
#include "text/unicode.h"

namespace knowledge_core::reranking::external {
namespace {

using testing::HttpServer;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "sk-or-v1-0123456789abcdef";

TEST(ExternalSettings, LoadReadsTheFileOrFallsBackToOff) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file
    Stored expected;
  };
  const Stored full{true, "qwen/qwen3.7-flash", "sk-1", "sealed"};
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"all four", R"({"enabled":true,"model":"qwen/qwen3.7-flash","key":"sk-1","sealedKey":"sealed"})", full},
      {"any order, unknown keys skipped",
       R"({"sealedKey":"sealed","other":[1,2],"key":"sk-1","model":"qwen/qwen3.7-flash","enabled":true})", full},
      {"absent keys take defaults", R"({"enabled":true})", {true, "", "", ""}},
      {"array form", R"([true,"qwen/qwen3.7-flash","sk-1","sealed"])", full},
      {"array form without sealed key", R"([true,"m","sk-1"])", {true, "m", "sk-1", ""}},
      {"a key twice", R"({"enabled":true,"key":"a","key":"b"})", {}},
      {"wrong type", R"({"enabled":"yes","key":"sk-1"})", {}},
      {"invalid JSON", R"({"enabled":true,)", {}},
      {"not an object", R"("enabled")", {}},
      {"array too long", R"([true,"m","k","s","x"])", {}},
      {"key with a line feed", R"({"enabled":true,"key":"sk-1\nX-Evil: 1"})", {true, "", "", ""}},
      {"key with a carriage return", R"({"enabled":true,"key":"sk-1\r"})", {true, "", "", ""}},
      {"key with a blank", R"({"enabled":true,"key":"sk 1"})", {true, "", "", ""}},
      {"key of 401 bytes", R"({"enabled":true,"key":")" + std::string(401, 'k') + R"("})", {true, "", "", ""}},
      {"key of 400 bytes", R"({"enabled":true,"key":")" + std::string(400, 'k') + R"("})",
       {true, "", std::string(400, 'k'), ""}},
      {"key with non-ASCII", R"({"enabled":true,"key":"sk-키"})", {true, "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir state;
    if (c.file) state.write("external-check.json", *c.file);
    EXPECT_EQ(load(state.path()), c.expected);
  }
}

TEST(ExternalSettings, ConfiguredOnlyWhenOnWithAKey) {
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> model;  // nullopt: none configured
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {R"({"enabled":false,"key":"sk-1","model":"qwen/qwen3.7-flash"})", std::nullopt},
      {R"({"enabled":true,"key":"","model":"qwen/qwen3.7-flash"})", std::nullopt},
      {R"({"enabled":true,"key":"sk-1\n"})", std::nullopt},
      {R"({"enabled":true,"key":"sk-1","model":"qwen/qwen3.7-flash"})", "qwen/qwen3.7-flash"},
      {R"({"enabled":true,"key":"sk-1","model":"google/gemini-3.1-flash-lite"})", "google/gemini-3.1-flash-lite"},
      {R"({"enabled":true,"key":"sk-1","model":""})", "openai/gpt-6-luna"},
      {R"({"enabled":true,"key":"sk-1","model":"Qwen/Qwen3.7-Flash"})", "openai/gpt-6-luna"},
      {R"({"enabled":true,"key":"sk-1","model":"someone/else"})", "openai/gpt-6-luna"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("no file"));
    testing::TempDir state;
    if (c.file) state.write("external-check.json", *c.file);
    auto check = configured(state.path());
    ASSERT_EQ(check.has_value(), c.model.has_value());
    if (check) EXPECT_EQ(check->model(), *c.model);
  }
}

TEST(ExternalRequest, AsksForOneVerdictPerNumberedPassage) {
  auto body = request_body("qwen/qwen3.7-flash", "배포 절차", {"제목\n본문 하나", "둘째"});
  auto system = body["messages"][0];
  auto user = body["messages"][1];
  EXPECT_EQ(system["role"], "system");
  std::string system_text = system["content"];
  EXPECT_TRUE(system_text.starts_with("You check a person's saved notes against their request.\n"));
  EXPECT_TRUE(system_text.ends_with("one entry per passage."));
  EXPECT_EQ(std::count(system_text.begin(), system_text.end(), '\n'), 9);
  EXPECT_NE(system_text.find("separated by a line of \"\u2026\")"), std::string::npos);
  EXPECT_EQ(user, (json::Value{{"role", "user"}, {"content", "Request: 배포 절차\n\n[1]\n제목\n본문 하나\n\n[2]\n둘째"}}));

  body.erase("messages");
  EXPECT_EQ(json::dump(body),
            R"({"max_tokens":2000,"model":"qwen/qwen3.7-flash","provider":{"data_collection":"deny"},)"
            R"("reasoning":{"enabled":false},"response_format":{"json_schema":{"name":"verdicts","schema":)"
            R"({"additionalProperties":false,"properties":{"verdicts":{"items":{"additionalProperties":false,)"
            R"("properties":{"id":{"type":"integer"},"score":{"type":"integer"},"verdict":{"enum":["yes",)"
            R"("partial","no"],"type":"string"}},"required":["id","verdict","score"],"type":"object"},)"
            R"("type":"array"}},"required":["verdicts"],"type":"object"},"strict":true},"type":"json_schema"}})");
}

TEST(ExternalRequest, APassageIsCutToItsFirst3600Characters) {
  std::string hangul;
  for (int i = 0; i < 5000; ++i) hangul += "가";
  auto body = request_body("m", "q", {hangul});
  std::string user = body["messages"][1]["content"];
  std::string_view passage = std::string_view(user).substr(std::string_view("Request: q\n\n[1]\n").size());
  EXPECT_EQ(text::count_chars(passage), 3600u);
  EXPECT_TRUE(text::valid_utf8(passage));
}

TEST(ExternalVerdicts, ReadBareOrFencedAndKeepWhatIsUnclear) {
  struct Case {
    std::string answer;
    std::size_t count;
    std::vector<bool> keep;
  };
  const Case cases[] = {
      {R"({"verdicts":[{"id":2,"verdict":"No"}]})", 3, {true, false, true}},
      {R"({"verdicts":[{"id":1,"verdict":"partial"},{"id":3,"verdict":" YES "}]})", 3, {false, true, true}},
      {R"({"verdicts":[{"id":0,"verdict":"no"},{"id":4,"verdict":"no"}]})", 3, {true, true, true}},
      {R"({"verdicts":[{"id":1,"verdict":"no"},{"id":1,"verdict":"maybe"}]})", 2, {true, true}},
      {R"({"verdicts":[{"id":"1","verdict":"no"},{"id":-1,"verdict":"no"},{"id":2.0,"verdict":"no"}]})", 2,
       {true, true}},
      {R"({"verdicts":[{"id":2,"verdict":false},{"verdict":"no"}]})", 2, {true, true}},
      {R"({"other":1})", 2, {true, true}},
      {R"({"verdicts":{"id":1,"verdict":"no"}})", 1, {true}},
      {"  ```json\n{\"verdicts\":[{\"id\":1,\"verdict\":\"no\"}]}\n```  ", 2, {false, true}},
      {"```\n{\"verdicts\":[{\"id\":2,\"verdict\":\"no\"}]}\n``````\n", 2, {true, false}},
      {R"({"verdicts":[]})", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto keep = parse_verdicts(c.answer, c.count);
    ASSERT_TRUE(keep.has_value()) << keep.error();
    EXPECT_EQ(*keep, c.keep);
  }
  for (std::string garbage : {"", "I think passage 2 is best.", "```json\n{\"verdicts\":\n```", "```"}) {
    SCOPED_TRACE(garbage);
    auto keep = parse_verdicts(garbage, 2);
    ASSERT_FALSE(keep.has_value());
    EXPECT_EQ(keep.error(), vault::error(code::external_unavailable, "외부 모델의 답을 읽지 못했습니다."));
  }
}

TEST(ExternalRefusal, FixedTextsOrTheStatusWithTheServersMessage) {
  struct Case {
    long status;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {401, R"({"error":{"message":"bad key"}})", "OpenRouter가 이 API 키를 받지 않았습니다. 키를 확인하세요."},
      {402, "", "OpenRouter 크레딧이 부족합니다."},
      {429, "slow", "OpenRouter 요청이 너무 많습니다. 잠시 뒤 다시 시도하세요."},
      {500, R"({"error":{"message":"upstream down"}})", "OpenRouter가 요청을 거절했습니다 (HTTP 500): upstream down"},
      {503, "", "OpenRouter가 요청을 거절했습니다 (HTTP 503)."},
      {500, "<html>oops</html>", "OpenRouter가 요청을 거절했습니다 (HTTP 500)."},
      {400, R"({"error":{"message":""}})", "OpenRouter가 요청을 거절했습니다 (HTTP 400)."},
      {400, R"({"error":{"message":7}})", "OpenRouter가 요청을 거절했습니다 (HTTP 400)."},
      {201, "{}", "OpenRouter가 요청을 거절했습니다 (HTTP 201)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(refusal(c.status, c.body), c.message);
  }
}

std::string answer_with(std::string_view content) {
  return json::dump(json::Value{{"choices", json::Value::array({{{"message", {{"content", std::string(content)}}}}})}});
}

struct Api {
  HttpServer server;
  OpenRouterCheck check{std::string(kKey), "qwen/qwen3.7-flash", server.url("/api/v1"), 2s};
  const std::vector<std::string> passages{"하나", "둘", "셋"};

  void answer(HttpServer::Reply reply) { server.serve("/api/v1/chat/completions", std::move(reply)); }
};

TEST(ExternalCheck, SendsTheRequestWithTheKeyAndReadsTheVerdicts) {
  Api api;
  api.answer({.body = answer_with(R"({"verdicts":[{"id":1,"verdict":"yes","score":9},{"id":2,"verdict":"no"}]})")});
  auto keep = api.check.check("배포 절차", api.passages);
  ASSERT_TRUE(keep.has_value()) << keep.error();
  EXPECT_EQ(*keep, (std::vector<bool>{true, false, true}));

  auto requests = api.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/api/v1/chat/completions");
  EXPECT_EQ(sent.header("Authorization"), "Bearer " + std::string(kKey));
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.header("X-Title"), "Mindloft");
  EXPECT_EQ(sent.body, json::dump(request_body("qwen/qwen3.7-flash", "배포 절차", api.passages)));
}

TEST(ExternalCheck, EveryFailureIsExternalUnavailableAndNeverShowsTheKey) {
  const std::string echo = R"({"error":{"message":"key )" + std::string(kKey) + R"( is not allowed"}})";
  struct Case {
    std::string name;
    HttpServer::Reply reply;
    std::string message;
  };
  const Case cases[] = {
      {"401", {.status = 401, .body = echo}, "OpenRouter가 이 API 키를 받지 않았습니다. 키를 확인하세요."},
      {"402", {.status = 402}, "OpenRouter 크레딧이 부족합니다."},
      {"429", {.status = 429}, "OpenRouter 요청이 너무 많습니다. 잠시 뒤 다시 시도하세요."},
      {"500", {.status = 500, .body = R"({"error":{"message":"upstream down"}})"},
       "OpenRouter가 요청을 거절했습니다 (HTTP 500): upstream down"},
      {"500 echoing the key", {.status = 500, .body = echo},
       "OpenRouter가 요청을 거절했습니다 (HTTP 500): key *** is not allowed"},
      {"redirect", {.status = 307, .headers = {{"Location", "/elsewhere"}}},
       "OpenRouter가 요청을 거절했습니다 (HTTP 307)."},
      {"garbage", {.body = "<html>"}, "OpenRouter의 답을 읽지 못했습니다."},
      {"error in a 200", {.body = echo}, "OpenRouter가 답하지 못했습니다: key *** is not allowed"},
      {"no content", {.body = R"({"choices":[{"message":{"content":null}}]})"}, "외부 모델이 판단을 돌려주지 않았습니다."},
      {"no choices", {.body = R"({"choices":[]})"}, "외부 모델이 판단을 돌려주지 않았습니다."},
      {"content not JSON", {.body = answer_with("Passage 1 is best.")}, "외부 모델의 답을 읽지 못했습니다."},
      {"slower than the time-out", {.body = answer_with("{}"), .delay = 5s},
       "OpenRouter에 연결하지 못했거나 20초 안에 답이 없었습니다."},
      {"body cut short", {.body = "{\"choices\":", .declared_length = 500}, "OpenRouter의 답을 끝까지 받지 못했습니다."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Api api;
    api.answer(c.reply);
    auto keep = api.check.check("q", api.passages);
    ASSERT_FALSE(keep.has_value());
    EXPECT_EQ(keep.error(), vault::error(code::external_unavailable, c.message));
    EXPECT_EQ(keep.error().serialize().find(kKey), std::string::npos);
    EXPECT_EQ(api.server.requests_for("/elsewhere"), 0u);
  }

  // Nobody listening.
  std::string gone_base;
  {
    HttpServer gone;
    gone_base = gone.url("/api/v1");
  }
  OpenRouterCheck unreachable(std::string(kKey), "m", gone_base, 2s);
  EXPECT_EQ(unreachable.check("q", {"p"}).error(),
            vault::error(code::external_unavailable, "OpenRouter에 연결하지 못했거나 20초 안에 답이 없었습니다."));
}

TEST(ExternalCheck, AFencedAnswerReadsLikeBareJson) {
  Api api;
  api.answer({.body = answer_with("```json\n{\"verdicts\":[{\"id\":3,\"verdict\":\"partial\",\"score\":4}]}\n```")});
  auto keep = api.check.check("q", api.passages);
  ASSERT_TRUE(keep.has_value()) << keep.error();
  EXPECT_EQ(*keep, (std::vector<bool>{true, true, false}));
}

TEST(ExternalCheck, SendsNothingWithoutPassagesOrWithAKeyThatCannotBeAHeader) {
  Api api;
  api.answer({.body = answer_with(R"({"verdicts":[]})")});
  auto none = api.check.check("q", {});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  OpenRouterCheck bad_key("sk-1\r\nX-Evil: 1", "m", api.server.url("/api/v1"), 2s);
  auto refused = bad_key.check("q", {"p"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, code::external_unavailable);
  EXPECT_EQ(refused.error().message.find("Evil"), std::string::npos);
  EXPECT_TRUE(api.server.requests().empty());
}

}  // namespace
}  // namespace knowledge_core::reranking::external
