#include <brotli/encode.h>

#include <gtest/gtest.h>

#include "shell/assets.h"
#include "shell/bridge_codec.h"
#include "shell/quit_menu.h"
#include "shell/window_state.h"
#include "testing/temp.h"

namespace mindloft::desktop {
namespace {

using quit_menu::Item;
using quit_menu::Menu;

Menu platform_menu(std::optional<std::string> quit_text, Item::Kind first = Item::Kind::submenu) {
  Item app{first, "app", "Mindloft", "", {}};
  app.items.push_back({Item::Kind::predefined, "about", "About", "", {}});
  app.items.push_back({Item::Kind::predefined, "unreadable", std::nullopt, "", {}});
  app.items.push_back({Item::Kind::predefined, "quit", std::move(quit_text), "Ctrl+Q", {}});
  app.items.push_back({Item::Kind::predefined, "quit2", "Quit again", "", {}});
  return Menu{{app}};
}

TEST(QuitMenu, BuildReplacesTheFirstQuitOnly) {
  struct Case {
    std::optional<std::string> text;
    std::string replaced_id;  // of the third item after building
  };
  for (const auto& [text, id] : std::vector<Case>{{"&Quit", "quit-app"}, {"Q&uit Mindloft", "quit-app"},
                                                   {"Quit", "quit-app"}, {"Exit", "quit"}, {"quit", "quit"}}) {
    SCOPED_TRACE(text.value_or("(none)"));
    const auto menu = quit_menu::build(platform_menu(text), "Mindloft");
    const auto& items = menu.items[0].items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[2].id, id);
    if (id == "quit-app") {
      EXPECT_EQ(items[2].text, "Quit Mindloft");
      EXPECT_EQ(items[2].kind, Item::Kind::normal);
      EXPECT_EQ(items[2].accelerator, "Ctrl+Q");
      EXPECT_EQ(items[3].id, "quit2") << "only the first Quit is replaced";
    } else {
      EXPECT_EQ(items[3].id, "quit-app") << "the later Quit item is the first one that reads Quit";
    }
  }
  // No submenu first, or no items: unchanged.
  EXPECT_EQ(quit_menu::build(platform_menu("&Quit", Item::Kind::normal), "Mindloft").items[0].items[2].id, "quit");
  EXPECT_TRUE(quit_menu::build(Menu{}, "Mindloft").items.empty());
}

TEST(QuitMenu, NoQuitItemLeavesTheMenuAsItWas) {
  auto menu = platform_menu("Exit");
  menu.items[0].items.pop_back();
  const auto built = quit_menu::build(menu, "Mindloft");
  ASSERT_EQ(built.items[0].items.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(built.items[0].items[i].id, menu.items[0].items[i].id);
}

struct FakeWindow : quit_menu::Window {
  bool is_minimized = false;
  std::vector<std::string> steps;
  bool minimized() override { return is_minimized; }
  void unminimize() override { steps.push_back("unminimize"); }
  void focus() override { steps.push_back("focus"); }
  void request_close() override { steps.push_back("close"); }
};

struct FakeApp : quit_menu::Application {
  std::optional<FakeWindow> main;
  std::optional<int> exited;
  quit_menu::Window* window(const std::string& label) override { return label == "main" && main ? &*main : nullptr; }
  void exit(int status) override { exited = status; }
};

TEST(QuitMenu, HandleAsksTheWindowToCloseAndNeverForces) {
  FakeApp app;
  app.main.emplace();
  app.main->is_minimized = true;
  quit_menu::handle(app, "about");
  EXPECT_TRUE(app.main->steps.empty());
  quit_menu::handle(app, "quit-app");
  EXPECT_EQ(app.main->steps, (std::vector<std::string>{"unminimize", "focus", "close"}));
  EXPECT_FALSE(app.exited);

  app.main->steps.clear();
  app.main->is_minimized = false;
  quit_menu::handle(app, "quit-app");
  EXPECT_EQ(app.main->steps, (std::vector<std::string>{"focus", "close"}));

  FakeApp empty;
  quit_menu::handle(empty, "quit-app");
  EXPECT_EQ(empty.exited, 0);
}

std::string brotli(const std::string& raw) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                        reinterpret_cast<const uint8_t*>(raw.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

std::string entry(const std::string& name, const std::string& bytes) {
  std::string out = name + '\0';
  for (int i = 0; i < 4; ++i) out += static_cast<char>((bytes.size() >> (8 * i)) & 0xff);
  return out + bytes;
}

// A blob as the build packs it: the compressed part's length, the compressed part, the stored part.
std::string blob(const std::string& compressed_entries, const std::string& stored_entries = "") {
  const auto packed = brotli(compressed_entries);
  std::string out;
  for (int i = 0; i < 4; ++i) out += static_cast<char>((packed.size() >> (8 * i)) & 0xff);
  return out + packed + stored_entries;
}

TEST(Assets, DecodesTheBlobAndFindsFiles) {
  const std::string big(300'000, 'x');
  const auto packed = blob(entry("index.html", "<html>") + entry("empty.txt", ""), entry("fonts/a.woff2", big));
  const auto assets = shell::Assets::decode(packed);
  ASSERT_TRUE(assets.has_value()) << assets.error();
  EXPECT_EQ(assets->size(), 3u);
  EXPECT_EQ(assets->find("/"), "<html>");
  EXPECT_EQ(assets->find("/fonts/a.woff2"), big);
  EXPECT_EQ(assets->find("/empty.txt"), "");
  EXPECT_EQ(assets->find("/missing.js"), std::nullopt);
  EXPECT_EQ(shell::content_type("app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(shell::content_type("fonts/a.woff2"), "font/woff2");

  // A cut blob, a size past the end, or a length past the blob is refused, never read beyond.
  const auto whole = blob(entry("a", "bytes"), entry("b", "stored"));
  EXPECT_FALSE(shell::Assets::decode(whole.substr(0, whole.size() - 1)).has_value());
  EXPECT_FALSE(shell::Assets::decode(whole.substr(0, 10)).has_value());
  std::string lying = "a";
  lying += '\0';
  lying += std::string("\xff\x00\x00\x00", 4) + "short";
  EXPECT_FALSE(shell::Assets::decode(blob(lying)).has_value());
  EXPECT_FALSE(shell::Assets::decode(blob(entry("a", "x"), lying)).has_value());
  EXPECT_FALSE(shell::Assets::decode(std::string("\xff\xff\xff\x00", 4) + "xx").has_value());
  EXPECT_FALSE(shell::Assets::decode("no").has_value());
}

TEST(BridgeCodec, CallsAndRepliesWithBytesAsBase64) {
  const auto call = shell::read_call(R"({"cmd":"put_image","args":{"vaultId":"v","bytes":"AAH/"}})");
  ASSERT_TRUE(call.has_value());
  EXPECT_EQ(call->cmd, "put_image");
  ASSERT_TRUE(call->args["bytes"].is_binary());
  EXPECT_EQ(call->args["bytes"].get_binary(), (std::vector<std::uint8_t>{0x00, 0x01, 0xff}));
  // Only put_image's bytes are bytes; other text stays text, and text that is not base64 too.
  EXPECT_TRUE(shell::read_call(R"({"cmd":"read_note","args":{"bytes":"AAH/"}})")->args["bytes"].is_string());
  EXPECT_TRUE(shell::read_call(R"({"cmd":"put_image","args":{"bytes":"%%%"}})")->args["bytes"].is_string());
  EXPECT_TRUE(shell::read_call(R"({"cmd":"core_status"})")->args.is_object());
  // Both roads (the bridge's own shape, and any other key order) give the same call.
  for (const char* text : {R"({"cmd":"checkpoint_draft","args":{"n":[1,2,255],"s":"a\"b"}})",
                           R"({"args":{"s":"a\"b","n":[1,2,255]},"cmd":"checkpoint_draft"})"}) {
    SCOPED_TRACE(text);
    const auto c = shell::read_call(text);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->cmd, "checkpoint_draft");
    EXPECT_TRUE(c->args["n"].is_binary());
    EXPECT_EQ(c->args["s"], "a\"b");
  }
  for (const char* bad : {"", "[]", R"({"args":{}})", R"({"cmd":5})", R"({"cmd":"x","args":[]})",
                          R"({"cmd":"x","args":{"a":1})"}) {
    EXPECT_FALSE(shell::read_call(bad).has_value()) << bad;
  }

  Json result;
  result["name"] = "그림";
  result["bytes"] = Json::binary({0x00, 0x01, 0xff});
  EXPECT_EQ(shell::reply_text(Answer::of(result)), R"({"ok":{"name":"그림","bytes":"AAH/"}})");
  EXPECT_EQ(shell::reply_text(Answer::of(Json::binary({}))), R"({"ok":""})");
  EXPECT_EQ(shell::reply_text(Answer::of(nullptr)), R"({"ok":null})");
  EXPECT_EQ(shell::reply_text(Answer::failure(knowledge_core::vault::error("BUSY", "사용 중"))),
            R"({"error":{"code":"BUSY","message":"사용 중","retryable":true}})");
  EXPECT_EQ(shell::reply_text(Answer::refused("read_note: path")), R"({"error":"read_note: path"})");

  Json progress;
  progress["done"] = 1.0;
  progress["note"] = "a\u2028b</script>";
  EXPECT_EQ(shell::delivery_script(7, progress),
            R"(window.__MINDLOFT__&&window.__MINDLOFT__.deliver(7,{"done":1.0,"note":"a\u2028b</script>"}))");
}

TEST(BridgeCodec, DraftTextSentAsAnEditOfItsBase) {
  // The base "a가😀b" is 5 UTF-16 units (the emoji takes two) and 9 bytes.
  const auto call_with = [](std::string_view edit, std::string_view content = R"("")") {
    return shell::read_call(std::string(R"({"cmd":"checkpoint_draft","edit":)") + std::string(edit) +
                            R"(,"args":{"vaultId":"v","record":{"base":{"content":"a가😀b"},"content":)" +
                            std::string(content) + "}}}");
  };
  const struct {
    const char* edit;
    const char* text;
  } rebuilt[] = {
      {R"([5,0,"!"])", "a가😀b!"},
      {R"([0,5,"!"])", "!a가😀b"},
      {R"([2,1,"X"])", "a가Xb"},
      {R"([4,1,""])", "a가😀b"},
      {R"([0,0,"새 글"])", "새 글"},
      {R"([1,0,"x\"],\\"])", "ax\"],\\"},
  };
  for (const auto& c : rebuilt) {
    SCOPED_TRACE(c.edit);
    const auto call = call_with(c.edit);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->args["record"]["content"], c.text);
    EXPECT_EQ(call->args["record"]["base"]["content"], "a가😀b");
    EXPECT_EQ(call->args["vaultId"], "v");
  }
  // The general road (another key order) rebuilds the same text.
  const auto general = shell::read_call(
      R"({"edit":[2,1,"X"],"args":{"record":{"content":"","base":{"content":"a가😀b"}}},"cmd":"checkpoint_draft"})");
  ASSERT_TRUE(general.has_value());
  EXPECT_EQ(general->args["record"]["content"], "a가Xb");

  // An edit that does not fit its base, cuts a character in two or meets a record with text is unreadable.
  for (const char* bad : {R"([3,0,""])", R"([0,2,""])", R"([6,0,""])", R"([5,1,""])", R"([1,"a","b"])",
                          R"([1,1])", R"([-1,0,""])", R"([1,0,"x")"}) {
    EXPECT_FALSE(call_with(bad).has_value()) << bad;
  }
  EXPECT_FALSE(call_with(R"([1,0,"x"])", R"("text")").has_value());
  EXPECT_FALSE(call_with(R"([1,0,"x"])", "null").has_value());
  EXPECT_FALSE(shell::read_call(R"({"cmd":"read_note","edit":[0,0,""],"args":{"record":{"base":{"content":""},"content":""}}})")
                   .has_value());
}

TEST(WindowState, RoundTripDefaultsAndMinimum) {
  knowledge_core::testing::TempDir dir;
  const auto file = dir / ".window-state.json";
  const auto first = shell::load_geometry(file);
  EXPECT_EQ(first.width, 1400);
  EXPECT_EQ(first.height, 900);
  EXPECT_FALSE(first.x.has_value());

  shell::save_geometry(file, {1111, 777, 40, 60, false});
  const auto back = shell::load_geometry(file);
  EXPECT_EQ(back.width, 1111);
  EXPECT_EQ(back.height, 777);
  EXPECT_EQ(back.x, 40);
  EXPECT_EQ(back.y, 60);

  dir.write(".window-state.json", R"({"width":100,"height":100,"x":5})");
  const auto small = shell::load_geometry(file);
  EXPECT_EQ(small.width, 930);
  EXPECT_EQ(small.height, 540);
  EXPECT_FALSE(small.x.has_value()) << "a position needs both coordinates";
  dir.write(".window-state.json", "garbage");
  EXPECT_EQ(shell::load_geometry(file).width, 1400);
}


TEST(BridgeCodec, LongTextsOfAnswersComeBackByNumber) {
  const std::string long_text(shell::HeldTexts::min_length, 'x');
  const std::string other(shell::HeldTexts::min_length + 1, 'y');
  shell::HeldTexts held(long_text.size() + other.size());
  Json result;
  result["content"] = long_text;
  result["short"] = "짧다";
  result["drafts"] = Json::array({Json::object({{"content", other}})});
  const auto reply = Json::parse(shell::reply_text(Answer::of(result), held));
  EXPECT_EQ(reply["ok"]["content"], long_text);
  EXPECT_EQ(reply["held"], Json::parse(R"([[1,["content"]],[2,["drafts",0,"content"]]])"));
  // Short texts, bytes (base64 on the wire) and text that is not UTF-8 (mended on the wire) are not held.
  EXPECT_EQ(shell::reply_text(Answer::of(Json("짧다")), held), R"({"ok":"짧다"})");
  Json not_held;
  not_held["bytes"] = Json::binary(Json::binary_t::container_type(shell::HeldTexts::min_length, 7));
  not_held["broken"] = long_text + "\xff";
  EXPECT_FALSE(Json::parse(shell::reply_text(Answer::of(not_held), held), nullptr, false).contains("held"));

  const auto call = [&](std::string_view held_member, std::string_view base = R"("")") {
    return shell::read_call(std::string(R"({"cmd":"checkpoint_draft","held":)") + std::string(held_member) +
                                R"(,"edit":[3,0,"!"],"args":{"record":{"base":{"content":)" + std::string(base) +
                                R"(},"content":""}}})",
                            held);
  };
  const auto read = call(R"([[1,["record","base","content"]]])");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->args["record"]["base"]["content"], long_text);
  EXPECT_EQ(read->args["record"]["content"], "xxx!");
  // A number not held (never, or no more) is forgotten; a wrong place or a text there is unreadable.
  EXPECT_EQ(call(R"([[9,["record","base","content"]]])").error(), shell::Unread::forgotten);
  EXPECT_EQ(call(R"([[1,["record","base","nothing"]]])").error(), shell::Unread::unreadable);
  EXPECT_EQ(call(R"([[1,["record","base","content"]]])", R"("abc")").error(), shell::Unread::unreadable);
  EXPECT_EQ(call(R"([[1,"record"]])").error(), shell::Unread::unreadable);
  EXPECT_FALSE(shell::read_call(std::string(R"({"cmd":"checkpoint_draft","held":[[1,["a"]]],"args":{"a":""}})")));
  // Used again, the first is kept longest: a third text lets the second go.
  Json third;
  third["t"] = std::string(shell::HeldTexts::min_length, 'z');
  (void)shell::reply_text(Answer::of(third), held);
  EXPECT_NE(held.find(1), nullptr);
  EXPECT_EQ(held.find(2), nullptr);
  EXPECT_EQ(*held.find(3), third["t"].get<std::string>());
}
}  // namespace
}  // namespace mindloft::desktop
