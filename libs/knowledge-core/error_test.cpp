#include "error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace knowledge_core {
namespace {

TEST(VaultError, RetryableExactlyForBusy) {
  struct Case {
    std::string_view code;
    bool retryable;
  } cases[] = {{"BUSY", true},      {"busy", false},          {"BUSY_X", false}, {"BUSYBUSY", false},
               {"NOT_FOUND", false}, {"INDEX_UNAVAILABLE", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(vault::error(c.code, "x").retryable, c.retryable);
  }
}

TEST(VaultError, TextAndJsonForms) {
  auto e = vault::error("NOT_FOUND", "파일 또는 폴더를 찾을 수 없습니다.");
  EXPECT_EQ(e.text(), "NOT_FOUND: 파일 또는 폴더를 찾을 수 없습니다.");
  EXPECT_EQ(e.serialize(), R"({"code":"NOT_FOUND","message":"파일 또는 폴더를 찾을 수 없습니다.","retryable":false})");
  EXPECT_EQ(e.to_json().dump(), e.serialize());
  auto quoted = vault::error("BUSY", "say \"hi\"\n");
  EXPECT_EQ(quoted.serialize(), R"({"code":"BUSY","message":"say \"hi\"\n","retryable":true})");
}

TEST(VaultError, ReaderAcceptsObjectAnyOrderAndArrayForm) {
  auto a = VaultError::deserialize(R"({"retryable":false,"message":"x","code":"BUSY","extra":1})");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, (VaultError{"BUSY", "x", false}));  // the value read is kept

  auto b = VaultError::deserialize(R"(["BUSY","x",true])");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(*b, (VaultError{"BUSY", "x", true}));

  auto nested = VaultError::deserialize(R"({"code":"A","skip":{"code":1,"x":[1,{"retryable":"no"}]},"message":"m","retryable":true})");
  ASSERT_TRUE(nested) << nested.error();
  EXPECT_EQ(*nested, (VaultError{"A", "m", true}));

  auto round = VaultError::deserialize(vault::error("IO_ERROR", "한글 \"인용\"").serialize());
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, vault::error("IO_ERROR", "한글 \"인용\""));
}

TEST(VaultError, ReaderRefusesMalformedRecords) {
  const char* bad[] = {
      R"({"code":"BUSY","retryable":true})",                        // message missing
      R"({"code":"BUSY","message":"x","retryable":true,"code":"X"})", // repeated key
      R"({"code":1,"message":"x","retryable":true})",               // wrong type
      R"({"code":"B","message":"x","retryable":"true"})",
      R"({"code":"B","message":null,"retryable":true})",
      R"(["BUSY","x"])",
      R"(["BUSY","x",true,1])",
      R"(["BUSY",true,"x"])",
      R"("BUSY")",
      R"({"code":"B","message":"x","retryable":true)",
      R"({"code":"B","message":"x","retryable":true} trailing)",
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(VaultError::deserialize(text));
  }
}

TEST(VaultError, FileSystemMapping) {
  struct Case {
    int err;
    std::string_view code, message;
  } cases[] = {
      {ENOENT, "NOT_FOUND", "파일 또는 폴더를 찾을 수 없습니다."},
      {EACCES, "PERMISSION_DENIED", "파일 접근 권한이 없습니다."},
      {EPERM, "PERMISSION_DENIED", "파일 접근 권한이 없습니다."},
      {EEXIST, "CONFLICT", "같은 이름이 이미 있습니다."},
      {ENOSPC, "IO_ERROR", "디스크 공간이 가득 찼습니다. 공간을 확보한 뒤 다시 시도하세요."},
      {EDQUOT, "IO_ERROR", "디스크 공간이 가득 찼습니다. 공간을 확보한 뒤 다시 시도하세요."},
      {ENOTDIR, "IO_ERROR", "파일 작업에 실패했습니다. 디스크와 접근 권한을 확인하세요."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto e = vault::fs_error(c.err);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
  }
}

}  // namespace
}  // namespace knowledge_core
