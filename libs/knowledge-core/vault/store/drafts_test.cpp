#include "vault/store/drafts.h"

#include <gtest/gtest.h>

#include "testing/temp.h"
#include "vault/store/vault.h"

namespace knowledge_core {
namespace {

using std::nullopt;

DraftRecord draft(const Vault& v, std::uint32_t sequence, std::string content) {
  return DraftRecord{"draft-1", sequence, DocumentSnapshot{v.id(), "doc", "a.md", "rev", "base", nullopt},
                     std::move(content), "rich", {}, nullopt};
}

// (sequence, record or NULL) stored for the draft id, or nullopt when no row.
std::optional<std::pair<std::int64_t, std::optional<std::string>>> stored(const Vault& v, std::string_view id) {
  auto db = v.drafts_db();
  auto st = db->prepare("SELECT sequence, record FROM drafts WHERE id=?1");
  EXPECT_TRUE(st->bind_all(id));
  if (!st->step().value()) return nullopt;
  return std::pair{st->integer(0), st->optional_text(1)};
}

TEST(Drafts, NewerSequenceWins) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  ASSERT_TRUE(v.checkpoint(draft(v, 1, "first")));
  ASSERT_TRUE(v.checkpoint(draft(v, 1, "same sequence")));
  EXPECT_NE(stored(v, "draft-1")->second->find("first"), std::string::npos);
  ASSERT_TRUE(v.checkpoint(draft(v, 2, "second")));
  ASSERT_TRUE(v.checkpoint(draft(v, 1, "late")));
  auto s = stored(v, "draft-1");
  EXPECT_EQ(s->first, 2);
  EXPECT_NE(s->second->find("second"), std::string::npos);

  // Back to the base text: cleared, and an older record cannot bring it back.
  ASSERT_TRUE(v.checkpoint(draft(v, 3, "base")));
  EXPECT_EQ(stored(v, "draft-1")->second, nullopt);
  ASSERT_TRUE(v.checkpoint(draft(v, 3, "again")));
  EXPECT_EQ(stored(v, "draft-1")->second, nullopt);
  ASSERT_TRUE(v.checkpoint(draft(v, 4, "changed")));
  EXPECT_TRUE(stored(v, "draft-1")->second);

  auto with_save = draft(v, 5, "base");
  with_save.pending_save = SaveAttempt{"req", "base", "rev"};
  ASSERT_TRUE(v.checkpoint(with_save));
  EXPECT_TRUE(stored(v, "draft-1")->second) << "a pending save keeps the record";
}

TEST(Drafts, JsonForm) {
  DraftRecord r{"d", 7, DocumentSnapshot{"v", "doc", "a.md", "rev", "b", nullopt}, "c", "source",
                {DraftAsset{"assets/x.png", std::string("\x00\xff", 2)}}, SaveAttempt{"q", "c", "rev"}};
  EXPECT_EQ(r.serialize(),
            R"({"draftId":"d","sequence":7,"base":{"vaultId":"v","documentId":"doc","relativePath":"a.md","revision":"rev","content":"b"},)"
            R"("content":"c","mode":"source","assets":[{"path":"assets/x.png","bytes":[0,255]}],)"
            R"("pendingSave":{"id":"q","draft":"c","revision":"rev"}})");
  r.pending_save.reset();
  EXPECT_NE(r.serialize().find(R"("pendingSave":null)"), std::string::npos);
}

TEST(Drafts, RefusesInvalidRecords) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  const VaultError invalid = vault::error("INVALID_REQUEST", "복구용 편집 기록이 유효하지 않습니다.");
  auto with = [&](auto change) {
    DraftRecord r = draft(v, 1, "edited");
    change(r);
    return r;
  };
  std::string big_asset(800'000, 'a');
  std::vector<std::pair<const char*, DraftRecord>> bad = {
      {"sequence 0", with([](DraftRecord& r) { r.sequence = 0; })},
      {"empty id", with([](DraftRecord& r) { r.draft_id.clear(); })},
      {"long id", with([](DraftRecord& r) { r.draft_id = std::string(129, 'i'); })},
      {"mode", with([](DraftRecord& r) { r.mode = "markdown"; })},
      {"parent", with([](DraftRecord& r) { r.base.relative_path = "../x.md"; })},
      {"absolute", with([](DraftRecord& r) { r.base.relative_path = "/x.md"; })},
      {"leading dot", with([](DraftRecord& r) { r.base.relative_path = "./x.md"; })},
      {"inner dot", with([](DraftRecord& r) { r.base.relative_path = "a/./b.md"; })},
      {"empty component", with([](DraftRecord& r) { r.base.relative_path = "a//b.md"; })},
      {"trailing slash", with([](DraftRecord& r) { r.base.relative_path = "a/b.md/"; })},
      {"not a note", with([](DraftRecord& r) { r.base.relative_path = "x.txt"; })},
      {"colon", with([](DraftRecord& r) { r.base.relative_path = "a:b.md"; })},
      {"control", with([](DraftRecord& r) { r.base.relative_path = "a\x01.md"; })},
      {"other vault", with([](DraftRecord& r) { r.base.vault_id = "other"; })},
      {"content", with([](DraftRecord& r) { r.content = std::string(kNoteLimitBytes + 1, 'x'); })},
      {"31 assets", with([&](DraftRecord& r) { r.assets.assign(31, DraftAsset{"p", "x"}); })},
      {"6 MB asset", with([](DraftRecord& r) { r.assets = {DraftAsset{"p", std::string(6'000'000, 'x')}}; })},
      {"over 25 MiB", with([](DraftRecord& r) { r.assets.assign(6, DraftAsset{"p", std::string(5 << 20, 'x')}); })},
      {"save id", with([](DraftRecord& r) { r.pending_save = SaveAttempt{"", "x", "r"}; })},
  };
  for (const auto& [name, record] : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(v.checkpoint(record).error(), invalid);
  }
  EXPECT_EQ(stored(v, "draft-1"), nullopt);
  EXPECT_TRUE(v.checkpoint(with([&](DraftRecord& r) { r.assets.assign(30, DraftAsset{"p", big_asset}); })));
}

TEST(Drafts, TextThatIsNotUtf8IsRefusedNotMangled) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  const VaultError unconvertible = vault::error("INVALID_REQUEST", "편집 기록을 변환하지 못했습니다.");
  const std::string bad = "ab\xff\xfe";
  auto with = [&](auto change) {
    DraftRecord r = draft(v, 1, "edited");
    change(r);
    return r;
  };
  std::vector<std::pair<const char*, DraftRecord>> cases = {
      {"content", with([&](DraftRecord& r) { r.content = bad; })},
      {"base content", with([&](DraftRecord& r) { r.base.content = bad; })},
      {"save draft", with([&](DraftRecord& r) { r.pending_save = SaveAttempt{"q", bad, "rev"}; })},
      {"asset path", with([&](DraftRecord& r) { r.assets = {DraftAsset{bad, "x"}}; })},
      {"a surrogate's bytes", with([](DraftRecord& r) { r.content = "a\xed\xa0\x80"; })},
      {"an overlong slash", with([](DraftRecord& r) { r.content = "\xc0\xaf"; })},
      {"past U+10FFFF", with([](DraftRecord& r) { r.content = "\xf4\x90\x80\x80"; })},
      {"cut short at the end", with([](DraftRecord& r) { r.content = "가\xea\xb0"; })},
      {"draft id", with([&](DraftRecord& r) { r.draft_id = bad; })},
  };
  for (const auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(v.checkpoint(record).error(), unconvertible);
  }
  EXPECT_EQ(stored(v, "draft-1"), nullopt);
  // Asset bytes are numbers in the record, so any byte is fine there.
  EXPECT_TRUE(v.checkpoint(with([](DraftRecord& r) { r.assets = {DraftAsset{"p", "\xff"}}; })));
}

TEST(Drafts, StoredTextIsTheRecordsJson) {
  testing::TempVault tv;
  const Vault& v = tv.vault();
  std::uint32_t sequence = 0;
  auto with = [&](auto change) {
    DraftRecord r = draft(v, ++sequence, "edited");
    change(r);
    return r;
  };
  std::string every_byte;  // each character below U+0080, then Korean and an emoji
  for (int c = 1; c < 0x80; ++c) every_byte += static_cast<char>(c);
  every_byte += "한글 😀 \\u0000";
  std::vector<std::pair<const char*, DraftRecord>> cases = {
      {"plain", with([](DraftRecord&) {})},
      {"escapes in every text", with([&](DraftRecord& r) {
         r.content = every_byte;
         r.base.content = "\"quoted\"\n" + every_byte;
         r.base.document_id = "a\tb";
         r.base.revision = "\\";
       })},
      {"a nul byte", with([](DraftRecord& r) { r.content = std::string("a\0b", 3); })},
      {"whole and fractional times", with([](DraftRecord& r) { r.base.modified_at = 1700000000000.0; })},
      {"fractional time", with([](DraftRecord& r) { r.base.modified_at = 1700000000000.125; })},
      {"no time", with([](DraftRecord& r) { r.base.modified_at = nullopt; })},
      {"assets", with([](DraftRecord& r) {
         r.assets = {DraftAsset{"그림/a \"1\".png", std::string("\x00\x7f\x80\xff", 4)}, DraftAsset{"b.png", ""}};
       })},
      {"pending save", with([&](DraftRecord& r) { r.pending_save = SaveAttempt{"req-1", every_byte, "rev\n"}; })},
  };
  for (auto& [name, record] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(v.checkpoint(record));
    auto text = stored(v, "draft-1")->second;
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, json::dump_exact(record.to_json()));
    EXPECT_EQ(DraftRecord::deserialize(*text), record);
  }
}

TEST(Drafts, NewerSchemaIsRefused) {
  testing::TempVault tv;
  {
    auto db = sql::Connection::open(tv.vault().state() / "drafts.sqlite");
    ASSERT_TRUE(db->exec("PRAGMA user_version=2"));
  }
  EXPECT_EQ(tv.vault().checkpoint(draft(tv.vault(), 1, "x")).error(),
            vault::error("UNSUPPORTED_SCHEMA", "복구 상태를 읽으려면 앱을 업데이트하세요."));
}

}  // namespace
}  // namespace knowledge_core
