#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "commands/desk_fixture.h"
#include "commands/wire.h"

namespace mindloft::desktop {
namespace {

using testing::Desk;
using testing::code_of;
using testing::message_of;
namespace fs = std::filesystem;

constexpr std::size_t kLimit = 5 * 1024 * 1024;

std::string png(std::size_t size, char fill = 'x') {
  std::string b = "\x89PNG";
  b.resize(std::max<std::size_t>(size, 4), fill);
  return b.substr(0, size);
}

// The call's bytes as a JSON number array.
std::string numbers(const std::string& bytes) {
  Json j = Json::binary(Json::binary_t::container_type(bytes.begin(), bytes.end()));
  return wire::write(j);
}

class Notes : public ::testing::Test {
 protected:
  Notes() { id = desk.open(root = desk.folder("v", {{"a.md", "# a\n"}, {"sub/b.md", "# b\n"}})); }

  Answer put(const std::string& document, const std::string& path, const std::string& bytes) {
    return desk.call("put_image", R"({"vaultId":")" + id + R"(","document":")" + document + R"(","path":")" + path +
                                      R"(","bytes":)" + numbers(bytes) + "}");
  }
  Answer read(const std::string& document, const std::string& path) {
    return desk.call("read_image",
                     R"({"vaultId":")" + id + R"(","document":")" + document + R"(","path":")" + path + "\"}");
  }
  std::vector<std::string> leftovers(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().filename());
    return out;
  }

  Desk desk;
  fs::path root;
  std::string id;
};

TEST_F(Notes, ListReadSaveAndDelete) {
  auto list = desk.call("list_folder", R"({"vaultId":")" + id + R"(","path":""})");
  EXPECT_EQ(list.text(), R"([{"path":"sub","name":"sub","directory":true},{"path":"a.md","name":"a.md","directory":false}])");
  auto read = desk.call("read_note", R"({"vaultId":")" + id + R"(","path":"a.md"})");
  ASSERT_TRUE(read.ok());
  std::string revision = read.value["revision"];

  auto saved = desk.call("mutate_note", R"({"vaultId":")" + id + R"(","requestId":"r1","path":"a.md","expectedRevision":")" +
                                            revision + R"(","content":"# a2\n"})");
  ASSERT_TRUE(saved.ok()) << saved.text();
  EXPECT_EQ(desk.dir.read("v/a.md"), "# a2\n");
  auto keys = std::vector<std::string>();
  for (auto it = saved.value.begin(); it != saved.value.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"vaultId", "documentId", "relativePath", "revision", "content", "modifiedAt"}));

  // Content absent or null deletes; the answer is null.
  auto deleted = desk.call("mutate_note", R"({"vaultId":")" + id + R"(","requestId":"r2","path":"a.md","expectedRevision":")" +
                                              std::string(saved.value["revision"]) + R"(","content":null})");
  ASSERT_TRUE(deleted.ok()) << deleted.text();
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_FALSE(fs::exists(root / "a.md"));

  auto neither = desk.call("mutate_note", R"({"vaultId":")" + id + R"(","requestId":"r3","path":"n.md"})");
  EXPECT_EQ(neither.text(), R"({"code":"INVALID_REQUEST","message":"잘못된 저장 요청입니다.","retryable":false})");
  EXPECT_FALSE(fs::exists(root / "n.md"));
}

TEST_F(Notes, ImageWritesFollowTheAttachmentRules) {
  const std::string gif = std::string("GIF89a") + "rest";
  const std::string webp = std::string("RIFF") + "\x01\x02\x03\x04" + "WEBP" + "data";
  struct Case {
    std::string path;
    std::string bytes;
    std::string code;  // "" for success
  } cases[] = {
      {"assets/p.png", png(100), ""},
      {"assets/j.jpg", "\xFF\xD8\xFF\xE0", ""},
      {"assets/g.gif", gif, ""},
      {"assets/w.webp", webp, ""},
      {"assets/limit.png", png(kLimit), ""},
      {"assets/over.png", png(kLimit + 1), "INVALID_REQUEST"},
      {"assets/u.PNG", png(10), "INVALID_REQUEST"},
      {"assets/j.jpeg", "\xFF\xD8\xFF\xE0", "INVALID_REQUEST"},
      {"assets/g.gif", png(10), "INVALID_REQUEST"},
      {"assets/short.png", "\x89PN", "INVALID_REQUEST"},
      {"assets/w2.webp", "RIFF1234WEB", "INVALID_REQUEST"},
      {"x.png", png(10), "INVALID_REQUEST"},
      {"img/x.png", png(10), "INVALID_REQUEST"},
      {"assets/deep/x.png", png(10), "INVALID_REQUEST"},
      {"assets/", png(10), "INVALID_REQUEST"},
      {"assets/p.png", png(100), ""},                  // same bytes again: success, nothing written
      {"assets/p.png", png(100, 'y'), "CONFLICT"},     // other bytes under a used name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = put("a.md", c.path, c.bytes);
    if (c.code.empty()) {
      EXPECT_TRUE(a.ok()) << a.text();
      EXPECT_EQ(desk.dir.read("v/" + c.path), c.bytes);
    } else {
      EXPECT_EQ(code_of(a), c.code) << a.text();
    }
  }
  EXPECT_EQ(message_of(put("a.md", "assets/p.png", png(100, 'y'))), "같은 이미지 경로에 다른 파일이 있습니다.");
  EXPECT_EQ(message_of(put("a.md", "x.png", png(10))), "유효한 이미지 첨부가 아닙니다.");
  EXPECT_EQ(desk.dir.read("v/assets/p.png"), png(100));
  EXPECT_EQ(fs::status(root / "assets/p.png").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(leftovers(root / "assets").empty());
  EXPECT_FALSE(fs::exists(root / "assets/over.png"));
}

TEST_F(Notes, ImageOfANoteNotSavedYetCreatesItsAssetsFolder) {
  ASSERT_TRUE(put("sub/new.md", "assets/n.png", png(8)).ok());
  EXPECT_EQ(desk.dir.read("v/sub/assets/n.png"), png(8));
  auto back = read("sub/new.md", "assets/n.png");
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back.value.is_binary());
  EXPECT_EQ(back.text(), numbers(png(8)));
}

TEST_F(Notes, ImageReadsResolveAgainstTheNotesFolder) {
  desk.dir.write("v/assets/root.png", png(16));
  desk.dir.write("v/assets/with space.png", png(12));
  desk.dir.write("v/assets/limit.png", png(kLimit));
  desk.dir.write("v/assets/over.png", png(kLimit + 1));
  struct Case {
    std::string document, reference, code, message;
  } cases[] = {
      {"sub/b.md", "../assets/root.png", "", ""},
      {"a.md", "assets/with%20space.png", "", ""},
      {"a.md", "./assets/./root.png", "", ""},
      {"a.md", "assets/limit.png", "", ""},
      {"a.md", "assets/over.png", "TOO_LARGE", "이미지는 5 MiB까지 지원합니다."},
      {"a.md", "../assets/root.png", "INVALID_PATH", "폴더 밖 이미지입니다."},
      {"a.md", "https://example.com/x.png", "INVALID_PATH", "외부 이미지는 자동으로 읽지 않습니다."},
      {"a.md", "/etc/passwd", "INVALID_PATH", "외부 이미지는 자동으로 읽지 않습니다."},
      {"a.md", "assets\\\\root.png", "INVALID_PATH", "외부 이미지는 자동으로 읽지 않습니다."},
      {"a.md", "assets/%FF.png", "INVALID_PATH", "이미지 경로의 UTF-8 인코딩이 잘못되었습니다."},
      {"a.md", "assets/none.png", "NOT_FOUND", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    auto a = read(c.document, c.reference);
    if (c.code.empty()) {
      EXPECT_TRUE(a.ok()) << a.text();
    } else {
      EXPECT_EQ(code_of(a), c.code);
      if (!c.message.empty()) {
        EXPECT_EQ(message_of(a), c.message);
      }
    }
  }
}

TEST_F(Notes, FifoInPlaceOfAnImageNeverHoldsAWorker) {
  fs::create_directories(root / "assets");
  ASSERT_EQ(::mkfifo((root / "assets/pipe.png").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(read("a.md", "assets/pipe.png").ok());
  EXPECT_EQ(code_of(put("a.md", "assets/pipe.png", png(10))), "CONFLICT");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace mindloft::desktop
