#include <gtest/gtest.h>

#include "commands/desk_fixture.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;
namespace fs = std::filesystem;

class Drafts : public ::testing::Test {
 protected:
  Drafts() {
    id = desk.open(desk.folder("v", {{"a.md", "# a\n"}}));
    base = desk.call("read_note", R"({"vaultId":")" + id + R"(","path":"a.md"})").value;
  }

  std::string record(std::uint32_t sequence, const std::string& content, bool with_pending = false) {
    Json r;
    r["draftId"] = "d1";
    r["sequence"] = sequence;
    r["base"] = base;
    r["content"] = content;
    r["mode"] = "rich";
    r["assets"] = Json::array();
    if (with_pending) r["pendingSave"] = {{"id", "s1"}, {"draft", content}, {"revision", base["revision"]}};
    return r.dump();
  }
  Answer checkpoint(const std::string& rec) {
    return desk.call("checkpoint_draft", R"({"vaultId":")" + id + R"(","record":)" + rec + "}");
  }
  Answer discard(std::uint32_t sequence) {
    return desk.call("discard_draft",
                     R"({"vaultId":")" + id + R"(","id":"d1","sequence":)" + std::to_string(sequence) + "}");
  }
  Json listed() { return desk.call("list_drafts", R"({"vaultId":")" + id + "\"}").value; }

  Desk desk;
  std::string id;
  Json base;
};

TEST_F(Drafts, ListingCreatesTheDatabase) {
  EXPECT_FALSE(fs::exists(desk.state() / id / "drafts.sqlite"));
  EXPECT_EQ(listed(), Json::array());
  EXPECT_TRUE(fs::exists(desk.state() / id / "drafts.sqlite"));
}

TEST_F(Drafts, TombstonesKeepALateStateFromRevivingTheDraft) {
  ASSERT_TRUE(checkpoint(record(5, "five")).ok());
  ASSERT_EQ(listed().size(), 1u);
  EXPECT_TRUE(listed()[0]["pendingSave"].is_null());  // a record without it lists null
  ASSERT_TRUE(discard(5).ok());
  EXPECT_EQ(discard(5).text(),
            R"({"code":"CONFLICT","message":"복구 기록이 변경되었습니다. 다시 확인하세요.","retryable":false})");
  ASSERT_TRUE(checkpoint(record(5, "five late")).ok());  // no error, and no effect
  EXPECT_EQ(listed(), Json::array());
  ASSERT_TRUE(checkpoint(record(7, "seven", true)).ok());
  auto live = listed();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["content"], "seven");
  EXPECT_EQ(live[0]["pendingSave"]["id"], "s1");
}

TEST_F(Drafts, RecordsReadInBothForms) {
  Json positional = Json::array({"d1", 3, base, "arr", "source", Json::array({Json::array({"assets/x.png", {1, 2}})})});
  ASSERT_TRUE(checkpoint(positional.dump()).ok());
  auto live = listed();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]["assets"][0]["bytes"].dump(), "[1,2]");
  Json without_assets = Json::parse(record(9, "x"));
  without_assets.erase("assets");
  EXPECT_EQ(checkpoint(without_assets.dump()).kind, Answer::Kind::refused);
}

TEST_F(Drafts, SavedAttemptTellsWhetherTheSaveCommitted) {
  auto attempt = [&](const std::string& request, const std::string& draft) {
    Json a = {{"id", request}, {"draft", draft}, {"revision", base["revision"]}};
    return desk.call("saved_attempt", R"({"vaultId":")" + id + R"(","path":"a.md","attempt":)" + a.dump() + "}");
  };
  auto never = attempt("r1", "# new\n");
  ASSERT_TRUE(never.ok()) << never.text();
  EXPECT_TRUE(never.value.is_null());

  Json save = {{"vaultId", id},   {"requestId", "r1"}, {"path", "a.md"}, {"expectedRevision", base["revision"]},
               {"content", "# new\n"}};
  auto saved = desk.call("mutate_note", save.dump());
  ASSERT_TRUE(saved.ok()) << saved.text();
  auto committed = attempt("r1", "# new\n");
  ASSERT_TRUE(committed.ok()) << committed.text();
  EXPECT_EQ(committed.value["content"], "# new\n");
  EXPECT_EQ(committed.value["revision"], saved.value["revision"]);

  auto other = attempt("r1", "# other\n");
  EXPECT_EQ(other.text(),
            R"({"code":"IDEMPOTENCY_MISMATCH","message":"복구 기록의 저장 요청이 일치하지 않습니다.","retryable":false})");
}

TEST_F(Drafts, StateCommandsAnswerTheirRecords) {
  auto health = desk.call("state_health", R"({"vaultId":")" + id + "\"}");
  EXPECT_TRUE(health.text().starts_with(R"({"state":"ok","message":null,"quarantined":[],"lostOnReset":[)"))
      << health.text();
  EXPECT_EQ(desk.call("pending_saves", R"({"vaultId":")" + id + "\"}").text(), "[]");
  EXPECT_EQ(code_of(desk.call("reset_state", R"({"vaultId":")" + id + "\"}")), "INVALID_REQUEST");
  EXPECT_EQ(message_of(desk.call("resolve_pending_save",
                                 R"({"vaultId":")" + id + R"(","request":"q","resolution":"keep-current"})")),
            "검토할 저장 요청이 없습니다.");
}

}  // namespace
}  // namespace mindloft::desktop
