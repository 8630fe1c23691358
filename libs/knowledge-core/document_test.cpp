#include "document.h"

#include <gtest/gtest.h>

namespace knowledge_core {
namespace {

TEST(DocumentSnapshot, JsonForms) {
  DocumentSnapshot s{"v", "d", "a/b.md", "r", "본문", 1700000000123.5};
  EXPECT_EQ(s.serialize(),
            R"({"vaultId":"v","documentId":"d","relativePath":"a/b.md","revision":"r","content":"본문","modifiedAt":1700000000123.5})");
  EXPECT_EQ(json::dump(s.to_json()),
            R"({"content":"본문","documentId":"d","modifiedAt":1700000000123.5,"relativePath":"a/b.md","revision":"r","vaultId":"v"})");
  s.modified_at.reset();
  EXPECT_EQ(s.serialize().find("modifiedAt"), std::string::npos);
  s.modified_at = 1000.0;
  EXPECT_NE(s.serialize().find(R"("modifiedAt":1000.0)"), std::string::npos);
}

TEST(DocumentSnapshot, Reader) {
  DocumentSnapshot s{"v", "d", "p.md", "r", "x", 12.25};
  auto back = DocumentSnapshot::deserialize(s.serialize());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);

  auto unordered = DocumentSnapshot::deserialize(
      R"({"content":"","revision":"r","relativePath":"p","documentId":"d","vaultId":"v","extra":[1],"modifiedAt":null})");
  ASSERT_TRUE(unordered) << unordered.error();
  EXPECT_FALSE(unordered->modified_at);

  const char* bad[] = {
      R"({"vaultId":"v","documentId":"d","relativePath":"p","revision":"r"})",
      R"({"vaultId":"v","documentId":"d","relativePath":"p","revision":"r","content":"","content":""})",
      R"({"vaultId":"v","documentId":"d","relativePath":"p","revision":1,"content":""})",
      R"({"vaultId":"v","documentId":"d","relativePath":"p","revision":"r","content":"","modifiedAt":"1"})",
      R"(null)",
      R"([])",
  };
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    EXPECT_FALSE(DocumentSnapshot::deserialize(b));
  }
}

}  // namespace
}  // namespace knowledge_core
