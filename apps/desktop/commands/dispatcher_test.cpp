#include "commands/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "commands/desk_fixture.h"
#include "commands/pool.h"
#include "commands/wire.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;

const std::vector<std::string_view> kNames = {
    "core_status",      "open_folder",         "restore_folder", "checkpoint_draft", "list_drafts",
    "discard_draft",    "pending_saves",       "resolve_pending_save", "state_health", "reset_state",
    "stale_vaults",     "remove_stale_vaults", "saved_attempt",  "list_folder",      "read_note",
    "mutate_note",      "put_image",           "read_image",     "search_notes",     "reconcile_vault",
    "rebuild_index",    "index_overview",      "model_status",   "install_model",    "judge_status",
    "install_judge",    "remove_model",        "remove_judge",   "external_check_status", "save_external_check",
    "verify_external_key", "embed_vault",      "pause_embedding", "agent_report",    "agent_connect",
    "agent_disconnect", "update_install",      "update_download", "update_check"};

TEST(Dispatcher, OffersExactlyTheNamedCommands) {
  EXPECT_EQ(kNames.size(), 39u);
  for (auto name : kNames) EXPECT_TRUE(Dispatcher::offers(name)) << name;
  for (std::string_view other : {"Core_status", "CORE_STATUS", "core_status ", "core", "", "read_notes", "readNote"})
    EXPECT_FALSE(Dispatcher::offers(other)) << other;
}

TEST(Dispatcher, DeclinedNamesRunNothingAndNeverReply) {
  Desk desk;
  bool replied = false;
  EXPECT_FALSE(desk.dispatcher->call_text("Open_folder", "{}", [&](Answer) { replied = true; }));
  EXPECT_FALSE(desk.dispatcher->call("open_Folder", Arguments::object(), [&](Answer) { replied = true; }));
  EXPECT_FALSE(replied);
  EXPECT_TRUE(desk.picker->choices.empty());
}

TEST(Dispatcher, CoreStatusBeforeAnyFolderIsTheFixedRecord) {
  Desk desk;
  std::thread::id answered_on;
  Answer got;
  ASSERT_TRUE(desk.dispatcher->call_text("core_status", "", [&](Answer a) {
    answered_on = std::this_thread::get_id();
    got = std::move(a);
  }));
  EXPECT_EQ(answered_on, std::this_thread::get_id());  // inline: before call() returned
  EXPECT_EQ(got.text(),
            R"({"product":"Mindloft","version":"0.1.0","stage":"B technical alpha","capabilities":{"vaultRead":true,)"
            R"("vaultWrite":true,"keywordIndex":true,"keywordSearch":true,"semanticSearch":true,"mcp":true}})");
}

TEST(Dispatcher, AsyncCommandsAnswerFromThePool) {
  Desk desk;
  std::promise<std::thread::id> on;
  ASSERT_TRUE(desk.dispatcher->call_text("restore_folder", "{}",
                                         [&](Answer) { on.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(on.get_future().get(), std::this_thread::get_id());
}

TEST(Dispatcher, ArgumentErrorsNameCommandAndKeyAndRunNothing) {
  Desk desk;
  auto id = desk.open(desk.folder("v", {{"a.md", "# a\n"}}));
  std::string draft = R"({"draftId":"d1","sequence":5,"base":{"vaultId":")" + id +
                      R"(","documentId":"x","relativePath":"a.md","revision":"r","content":"# a\n"},"content":"b",)"
                      R"("mode":"source","assets":[]})";
  ASSERT_TRUE(desk.call("checkpoint_draft", R"({"vaultId":")" + id + R"(","record":)" + draft + "}").ok());

  struct Case {
    std::string_view command;
    std::string args;
    std::string_view key;
  } cases[] = {
      {"discard_draft", R"({"vaultId":")" + id + R"(","id":"d1","sequence":-1})", "sequence"},
      {"discard_draft", R"({"vaultId":")" + id + R"(","id":"d1","sequence":4294967296})", "sequence"},
      {"discard_draft", R"({"vaultId":")" + id + R"(","id":"d1","sequence":5.5})", "sequence"},
      {"discard_draft", R"({"vaultId":")" + id + R"(","id":"d1"})", "sequence"},
      {"resolve_pending_save", R"({"vaultId":")" + id + R"(","request":"q","resolution":"keep_current"})",
       "resolution"},
      {"mutate_note", R"({"vaultId":")" + id + R"(","requestId":"r1","content":"x"})", "path"},
      {"mutate_note", R"({"vaultId":")" + id + R"(","requestId":"r1","path":"n.md","content":7})", "content"},
      {"read_note", R"({"path":"a.md"})", "vaultId"},
      {"read_note", R"({"vaultId":null,"path":"a.md"})", "vaultId"},
      {"list_folder", R"({"vaultId":")" + id + R"(","path":["a"]})", "path"},
      {"search_notes", R"({"vaultId":")" + id + R"(","query":"a","mode":"Keyword"})", "mode"},
      {"remove_stale_vaults", R"({"vaultIds":"x"})", "vaultIds"},
      {"save_external_check", R"({"enabled":"yes","model":"m"})", "enabled"},
      {"reconcile_vault", R"({"vaultId":")" + id + R"("})", "onProgress"},
      {"reconcile_vault", R"({"vaultId":")" + id + R"(","onProgress":"c1"})", "onProgress"},
      {"put_image", R"({"vaultId":")" + id + R"(","document":"a.md","path":"assets/x.png","bytes":[137,80,256]})",
       "bytes"},
      {"checkpoint_draft",
       R"({"vaultId":")" + id + R"(","record":)" +
           draft.replace(draft.find(R"("assets":[])"), 11, R"("assets":[{"path":"assets/x.png","bytes":[1,256]}])") +
           "}",
       "record"},
      {"update_check", R"({"startup":1})", "startup"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto a = desk.call(c.command, c.args);
    ASSERT_EQ(a.kind, Answer::Kind::refused);
    EXPECT_THAT(a.refusal, ::testing::HasSubstr(std::string(c.command)));
    EXPECT_THAT(a.refusal, ::testing::HasSubstr(std::string(c.key)));
  }
  // The draft is still there: the refused discards did nothing.
  auto drafts = desk.call("list_drafts", R"({"vaultId":")" + id + "\"}");
  ASSERT_TRUE(drafts.ok());
  EXPECT_EQ(drafts.value.size(), 1u);
  // Unreadable argument text, and a key named twice, are refused too.
  EXPECT_EQ(desk.call("read_note", "{").kind, Answer::Kind::refused);
  EXPECT_EQ(desk.call("read_note", R"({"vaultId":"a","vaultId":"b","path":"x"})").kind, Answer::Kind::refused);
}

TEST(Dispatcher, FolderNotOpenedHereIsRefusedAfterTheArguments) {
  Desk desk;
  auto a = desk.call("read_note", R"({"vaultId":")" + std::string(64, 'a') + R"(","path":"a.md"})");
  EXPECT_EQ(a.text(), R"({"code":"PERMISSION_DENIED","message":"먼저 폴더를 열어 주세요.","retryable":false})");
  // A missing argument comes before the access check.
  EXPECT_EQ(desk.call("read_note", R"({"vaultId":")" + std::string(64, 'a') + "\"}").kind, Answer::Kind::refused);
}

TEST(Dispatcher, DamagedOpenVaultsAnswersBusyEverywhere) {
  Desk desk;
  auto id = desk.open(desk.folder("v", {{"a.md", "# a\n"}}));
  EXPECT_THROW((void)desk.services().vaults.modify([](OpenVaults::Map&) { throw std::runtime_error("boom"); }),
               std::runtime_error);
  auto busy = R"({"code":"BUSY","message":"폴더 상태를 사용 중입니다.","retryable":true})";
  EXPECT_EQ(desk.call("read_note", R"({"vaultId":")" + id + R"(","path":"a.md"})").text(), busy);
  EXPECT_EQ(desk.call("stale_vaults").text(), busy);
  EXPECT_EQ(desk.call("remove_stale_vaults", R"({"vaultIds":[]})").text(), busy);
  // Opening works up to the insertion, which fails the same way.
  desk.picker->choices.push_back(desk.folder("w", {{"b.md", "# b\n"}}));
  EXPECT_EQ(desk.call("open_folder").text(), busy);
  EXPECT_EQ(desk.call("restore_folder").text(), busy);
}

class ThrowingUpdater : public Updater {
 public:
  kc::Result<Json> check(bool) override { throw std::runtime_error("x"); }
  kc::Result<void> download(const Channel&) override { throw std::runtime_error("x"); }
  kc::Result<void> install() override { throw std::runtime_error("x"); }
};

TEST(Dispatcher, WorkEndingWithoutResultAnswersTheFallback) {
  Desk desk;
  EXPECT_EQ(desk.call("update_install").text(),
            R"({"code":"UPDATE_UNAVAILABLE","message":"이 빌드에는 업데이트를 확인할 주소가 없습니다.","retryable":false})");
  EXPECT_EQ(code_of(desk.call("update_check", R"({"startup":true})")), "UPDATE_UNAVAILABLE");
  desk.services().updater = std::make_shared<ThrowingUpdater>();
  EXPECT_EQ(desk.call("update_install").text(),
            R"({"code":"UPDATE_UNAVAILABLE","message":"업데이트를 설치하지 못했습니다.","retryable":false})");
  // Rows without a fallback still answer, never crash.
  EXPECT_EQ(code_of(desk.call("update_check", R"({"startup":false})")), "INTERNAL");
  EXPECT_EQ(code_of(desk.call("update_download", R"({"onProgress":1})")), "INTERNAL");
  // A failing folder dialog has its own text.
  desk.picker->choices.push_back(std::filesystem::path("throw"));
  EXPECT_EQ(message_of(desk.call("open_folder")), "폴더 선택에 실패했습니다.");
}

TEST(Wire, BytesStayBytesBothWays) {
  auto args = wire::read_arguments(R"({"b":[0,1,255],"n":[1,300],"e":[],"s":["a"],"m":[1,"x",2]})");
  ASSERT_TRUE(args);
  EXPECT_TRUE((*args)["b"].is_binary());
  EXPECT_TRUE((*args)["n"].is_array());
  EXPECT_EQ((*args)["n"].dump(), "[1,300]");
  EXPECT_EQ((*args)["e"].dump(), "[]");
  EXPECT_EQ((*args)["m"].dump(), R"([1,"x",2])");
  Json out;
  out["bytes"] = Json::binary({0, 7, 255});
  out["done"] = 12.0;
  out["text"] = "한";
  EXPECT_EQ(wire::write(out), R"({"bytes":[0,7,255],"done":12.0,"text":"한"})");
  EXPECT_FALSE(wire::read_arguments(R"({"a":1,"a":2})"));
  EXPECT_FALSE(wire::read_arguments("[1,"));
}

TEST(Wire, ReadsWhatAStrictJsonReaderReads) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // as nlohmann prints it; nullopt: refused
  } cases[] = {
      {R"({"s":"a\"b\\c\/\n\u00e9\ud83d\ude00"})", R"({"s":"a\"b\\c/\né😀"})"},
      {R"({"n":-12,"u":18446744073709551615,"f":1.5e3,"z":0})", R"({"f":1500.0,"n":-12,"u":18446744073709551615,"z":0})"},
      {R"( { "a" : [ 1 , 2 ] , "b" : true , "c" : null } )", std::nullopt},  // bytes: checked below
      {R"({"a":01})", std::nullopt},
      {R"({"a":1.})", std::nullopt},
      {R"({"a":"\ud800"})", std::nullopt},
      {"{\"a\":\"\x01\"}", std::nullopt},
      {"{\"a\":\"\xff\"}", std::nullopt},
      // UTF-8 in long runs and short ones: four-byte characters pass; overlong forms, encoded
      // surrogates, code points past U+10FFFF and characters cut by the closing quote do not.
      {"{\"s\":\"0123456789\xf0\x9f\x98\x80\xed\x9f\xbf\xe4\xb8\x80\"}", "{\"s\":\"0123456789\xf0\x9f\x98\x80\xed\x9f\xbf\xe4\xb8\x80\"}"},
      {"{\"a\":\"\xc0\x80\"}", std::nullopt},
      {"{\"a\":\"\xe0\x9f\xbf\"}", std::nullopt},
      {"{\"a\":\"0123456789abcdef\xed\xa0\x80\"}", std::nullopt},
      {"{\"a\":\"\xf4\x90\x80\x80\"}", std::nullopt},
      {"{\"a\":\"\xe4\xb8\"}", std::nullopt},
      {"{\"\xe4\xb8\":1}", std::nullopt},
      {R"({"a":tru})", std::nullopt},
      {R"({"a":1} x)", std::nullopt},
      {std::string(600, '[') + std::string(600, ']'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = wire::read_arguments(c.text);
    if (c.value) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->dump(), *c.value);
    } else if (c.text.starts_with(" {")) {
      ASSERT_TRUE(v);
      EXPECT_TRUE((*v)["a"].is_binary());
      EXPECT_EQ((*v)["b"], true);
    } else {
      EXPECT_FALSE(v);
    }
  }
  Json text;
  text["t"] = std::string("a\"\\\n\x01한");
  text["broken"] = std::string("\xff");
  EXPECT_EQ(wire::write(text), R"({"t":"a\"\\\n\u0001한","broken":")" "\xef\xbf\xbd" R"("})");
}

TEST(Pool, GrowsInsteadOfQueueing) {
  BlockingPool pool;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  for (int i = 0; i < 20; ++i)
    pool.submit([&, released] {
      ++started;
      released.wait();
    });
  std::promise<void> quick;
  pool.submit([&] { quick.set_value(); });
  EXPECT_EQ(quick.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  release.set_value();
}

}  // namespace
}  // namespace mindloft::desktop
