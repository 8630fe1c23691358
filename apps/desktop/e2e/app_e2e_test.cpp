// The desktop program end to end: Xvfb, WebKitWebDriver and MindloftApp, all
// started here. The vault is remembered through the core library so that
// start-up restores it (typing into the GTK folder dialog under Xvfb is not
// reliable).
#include <gtest/gtest.h>

#include "e2e/driver.h"
#include "testing/temp.h"
#include "vault/store/drafts.h"
#include "vault/store/vault.h"

namespace {

using namespace mindloft::desktop::e2e;
using knowledge_core::testing::TempDir;

class DesktopApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(display.name.empty()) << "Xvfb did not start";
    fs::create_directories(home.path() / "home");
    notes.write("노트/첫 메모.md", "# 첫 메모\n\n한글 본문\n");
    notes.write("둘째.md", "둘째 노트\n");
    const auto vault = knowledge_core::Vault::open(notes.path(), state());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    ASSERT_TRUE(vault->remember().has_value());
    // The wrapper notes the program's process id (for SIGKILL) and its exit status.
    wrapper = home.write_executable("run-app", "#!/bin/sh\n'" + std::string(MINDLOFT_APP) + "' \"$@\" &\necho $! > '" +
                                                   (home.path() / "app-pid").string() + "'\nwait $!\necho $? > '" +
                                                   (home.path() / "exit-status").string() + "'\n");
  }

  fs::path state() const { return home.path() / "state"; }

  std::map<std::string, std::string> env() const {
    return {{"DISPLAY", display.name},
            {"HOME", (home.path() / "home").string()},
            {"MINDLOFT_STATE_DIR", state().string()},
            {"XDG_RUNTIME_DIR", (home.path() / "home").string()},
            {"GDK_BACKEND", "x11"},
            {"NO_AT_BRIDGE", "1"},
            {"MLF_MODEL_HOST", "off"}};
  }

  // Keys through the X server, as a user would press them.
  void press(const std::string& keys) {
    std::string command;
    for (const auto& [k, v] : env()) command += k + "='" + v + "' ";
    command += "xdotool search --sync --name '^Mindloft$' windowfocus --sync key " + keys + " >/dev/null 2>&1";
    // xdotool's own status is no guide: after Ctrl+Q the window it pressed the key into is gone when it looks again.
    (void)std::system(command.c_str());
  }
  void press_quit() { press("ctrl+q"); }

  pid_t app_pid() const { return static_cast<pid_t>(std::stol(read_text(home.path() / "app-pid"))); }

  std::optional<int> exit_status(std::chrono::milliseconds limit = 30s) {
    const auto file = home.path() / "exit-status";
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (fs::exists(file) && !read_text(file).empty()) return std::stoi(read_text(file));
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  Display display;
  TempDir home;
  TempDir notes;
  fs::path wrapper;
};

TEST_F(DesktopApp, ServesThePageCarriesCallsAndQuitsKeepingItsGeometry) {
  json rect;
  {
    Driver driver(env());
    ASSERT_FALSE(driver.start(wrapper).empty()) << "no WebDriver session";

    // Start-up restores the remembered folder; its name is the title.
    ASSERT_TRUE(driver.until("document.querySelector('.titlebar-title')?.textContent === '" + notes.path().filename().string() + "'"));
    EXPECT_EQ(driver.script("return location.href;"), "app://localhost/");
    EXPECT_EQ(driver.script("return document.documentElement.lang;"), "ko");

    // The release policy: no eval, no inline script.
    EXPECT_EQ(driver.script("try { eval('1'); return 'ran'; } catch (e) { return 'refused'; }"), "refused");
    EXPECT_EQ(driver.script("const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
                            "document.head.append(s); return typeof window.__inline;"),
              "undefined");
    // The view never leaves app://localhost.
    driver.script("location.href = 'https://example.invalid/'; return null;");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(driver.script("return location.href;"), "app://localhost/");
    EXPECT_EQ(driver.script("return window.open('app://localhost/') === null;"), json(true)) << "no new windows";
    driver.script("localStorage.setItem('mindloft.theme', 'dark'); return null;");

    // A call and its answer.
    const auto status = driver.script(
        "const done = arguments[arguments.length - 1];"
        "window.__MINDLOFT__.invoke('core_status').then(done, (e) => done({failed: e}));",
        true);
    EXPECT_EQ(status.value("product", ""), "Mindloft") << status.dump();
    // An unknown name is refused by the shell.
    const auto refused = driver.script(
        "const done = arguments[arguments.length - 1];"
        "window.__MINDLOFT__.invoke('Core_Status').then(() => done('answered'), (e) => done(String(e)));",
        true);
    EXPECT_NE(refused, "answered");

    // A call with a progress channel: messages arrive, in order, before the answer.
    const auto reconcile = driver.script(
        "const done = arguments[arguments.length - 1];"
        "const b = window.__MINDLOFT__; const seen = [];"
        "b.invoke('restore_folder').then((v) => {"
        "  const id = b.openChannel((m) => seen.push(m));"
        "  return b.invoke('reconcile_vault', {vaultId: v.vaultId, onProgress: id});"
        "}).then((report) => done({report, seen}), (e) => done({failed: e}));",
        true);
    ASSERT_TRUE(reconcile.contains("report")) << reconcile.dump();
    ASSERT_FALSE(reconcile["seen"].empty()) << reconcile.dump();

    // Bytes cross as base64 both ways.
    const auto image = driver.script(
        "const done = arguments[arguments.length - 1];"
        "const b = window.__MINDLOFT__;"
        "const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYGD4DwABBAEAwS2OUAAAAABJRU5ErkJggg==';"
        "b.invoke('restore_folder').then(async (v) => {"
        "  await b.invoke('put_image', {vaultId: v.vaultId, document: '둘째.md', path: 'assets/dot.png', bytes: png});"
        "  return b.invoke('read_image', {vaultId: v.vaultId, document: '둘째.md', path: 'assets/dot.png'});"
        "}).then((back) => done(back === png), (e) => done({failed: e}));",
        true);
    EXPECT_EQ(image, json(true)) << image.dump();

    // The interface's font, loaded from the blob.
    const auto fonts = driver.script(
        "const done = arguments[arguments.length - 1];"
        "document.fonts.load('400 17px Pretendard', '한글 Aa').then((f) => done({faces: f.length,"
        " profile: document.documentElement.dataset.fontProfile}), (e) => done({failed: String(e)}));",
        true);
    EXPECT_GT(fonts.value("faces", 0), 0) << fonts.dump();
    EXPECT_EQ(fonts.value("profile", ""), "pretendard");

    driver.post("/session/" + driver.session() + "/window/rect", {{"width", 1111}, {"height", 777}});
    std::this_thread::sleep_for(300ms);
    rect = driver.get("/session/" + driver.session() + "/window/rect").value("value", json());
    press_quit();
    EXPECT_EQ(exit_status(), 0);
  }
  ASSERT_TRUE(fs::exists(state() / ".window-state.json"));
  fs::remove(home.path() / "exit-status");

  Driver driver(env());
  ASSERT_FALSE(driver.start(wrapper).empty());
  ASSERT_TRUE(driver.until("document.querySelector('.titlebar-title')"));
  EXPECT_EQ(driver.script("return localStorage.getItem('mindloft.theme');"), "dark") << "local storage kept";
  EXPECT_TRUE(driver.until("document.documentElement.dataset.theme === 'dark'"));
  EXPECT_TRUE(fs::exists(state() / "webview"));
  const auto again = driver.get("/session/" + driver.session() + "/window/rect").value("value", json());
  EXPECT_EQ(again.value("width", 0), rect.value("width", -1)) << again.dump() << " after " << rect.dump();
  EXPECT_EQ(again.value("height", 0), rect.value("height", -1));
  EXPECT_EQ(again.value("x", 0), rect.value("x", -1));

  // Ctrl+Q goes through the page's close guard; with nothing unsaved it lets the window close.
  press_quit();
  EXPECT_EQ(exit_status(), 0);
}

}  // namespace
