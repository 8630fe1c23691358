// The desktop program end to end: Xvfb, WebKitWebDriver and MindloftApp, all
// started here. The vault is remembered through the core library so that
// start-up restores it (typing into the GTK folder dialog under Xvfb is not
// reliable).
#include <gtest/gtest.h>

#include "e2e/driver.h"
#include "testing/temp.h"
#include "vault/maintenance/reconcile.h"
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

  // A session with the program through the wrapper, its page up. Should the
  // driver have to start it again, what the first wrapper noted is forgotten
  // first.
  std::string start(Driver& driver) {
    return driver.start(
        wrapper,
        [&] {
          const auto status = home.path() / "exit-status";
          if (fs::exists(status))
            std::fprintf(stderr, "the program had ended with status %s\n", read_text(status).c_str());
          fs::remove(status);
        },
        "document.querySelector('.titlebar-title')");
  }

  // A failed test shows what the driver and the program printed.
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "--- desktop.log (end)\n%s\n", log_end().c_str());
  }

  std::string log_end() const {
    const auto text = read_text(home.path() / "desktop.log");
    return text.size() > 6000 ? text.substr(text.size() - 6000) : text;
  }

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
    Driver driver(env(), home.path() / "desktop.log");
    ASSERT_FALSE(start(driver).empty()) << "no WebDriver session";

    // Start-up restores the remembered folder; its name is the title.
    ASSERT_TRUE(driver.until("document.querySelector('.titlebar-title')?.textContent === '" + notes.path().filename().string() + "'"));
    EXPECT_EQ(driver.script("return location.href;"), "app://localhost/");
    EXPECT_EQ(driver.script("return document.documentElement.lang;"), "ko");
    // A note opens from the folder tree.
    // The tree's rows are disabled while the folder is busy (a start-up reconcile can take
    // longer than its quiet limit on a loaded machine), and a click then does nothing.
    ASSERT_TRUE(driver.until("document.querySelector('button[data-path=\"노트\"]:not(:disabled)') !== null"));
    driver.script("document.querySelector('button[data-path=\"노트\"]').click(); return null;");
    ASSERT_TRUE(driver.until("document.querySelector('button[data-path=\"노트/첫 메모.md\"]:not(:disabled)') !== null"));
    driver.script("document.querySelector('button[data-path=\"노트/첫 메모.md\"]').click(); return null;");
    ASSERT_TRUE(driver.until("document.querySelector('.rich-editor')?.textContent.includes('한글 본문')"));
    EXPECT_EQ(driver.script("return document.querySelector('.titlebar-title').textContent;"), "첫 메모.md");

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

  Driver driver(env(), home.path() / "desktop.log");
  ASSERT_FALSE(start(driver).empty());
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

// Marks the first element under `css` whose text is `text`, so that the driver can click it.
std::string marked(Driver& driver, const std::string& css, const std::string& text) {
  const std::string condition = "(() => { const e = [...document.querySelectorAll(" + json(css).dump() +
                                ")].find((x) => x.textContent.trim() === " + json(text).dump() +
                                "); if (!e) return false; document.querySelectorAll('[data-e2e]').forEach((x) => "
                                "x.removeAttribute('data-e2e')); e.setAttribute('data-e2e', ''); return true; })()";
  return driver.until(condition) ? "[data-e2e]" : "";
}

bool wait_for_file(const fs::path& file, const std::string& expected, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read_text(file) == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

const std::string kEditor = ".editor-pane .ProseMirror";

std::string editor_text() { return "(document.querySelector('" + kEditor + "')?.textContent ?? '')"; }

// Selects `word` in the rich editor, or with no word puts the caret at the end of its text.
std::string caret(const std::string& word = "") {
  return "(() => { const root = document.querySelector('" + kEditor + "'); if (!root) return false; root.focus();"
         " const word = " + json(word).dump() + "; const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);"
         " let n, last = null; const put = (node, from, to) => { const r = document.createRange(); r.setStart(node, from);"
         " r.setEnd(node, to); const s = getSelection(); s.removeAllRanges(); s.addRange(r); return true; };"
         " while ((n = walker.nextNode())) { last = n; const i = word ? n.data.indexOf(word) : -1;"
         "  if (i >= 0) return put(n, i, i + word.length); }"
         " return !word && last !== null && put(last, last.data.length, last.data.length); })()";
}

bool any_draft_holds(const knowledge_core::Vault& vault, const std::string& text, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto drafts = vault.drafts()) {
      for (const auto& d : *drafts)
        if (d.content.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}


// A draft that an earlier run left behind, as the interface stores it.
void leave_draft(const knowledge_core::Vault& vault, const std::string& path, const std::string& content) {
  auto base = vault.read(path);
  ASSERT_TRUE(base.has_value()) << base.error();
  knowledge_core::DraftRecord record;
  record.draft_id = "earlier-run";
  record.sequence = 1;
  record.base = *base;
  record.content = content;
  record.mode = "rich";
  ASSERT_TRUE(vault.checkpoint(record).has_value());
}

TEST_F(DesktopApp, EditsSavesAndBringsBackWhatACrashLeft) {
  const auto file = notes.path() / "둘째.md";
  {
    auto vault = knowledge_core::Vault::open(notes.path(), state());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    leave_draft(*vault, "둘째.md", "둘째 노트 고침");
  }
  {
    Driver driver(env(), home.path() / "desktop.log");
    ASSERT_FALSE(start(driver).empty()) << "no WebDriver session";

    // The earlier run's edits come back, blocked until saved; Ctrl+S saves them.
    ASSERT_TRUE(driver.click("button[aria-label='둘째.md 편집 내용 복구']"));
    ASSERT_TRUE(driver.until(editor_text() + " === '둘째 노트 고침'"));
    ASSERT_TRUE(driver.until("document.querySelector('.save-error-banner')?.textContent.includes('미저장 편집 내용을 복구했습니다')"));
    press("ctrl+s");
    EXPECT_TRUE(wait_for_file(file, "둘째 노트 고침")) << read_text(file);
    EXPECT_TRUE(driver.until("!document.querySelector('.save-error-banner')"));

    // Korean typed at the end and saved with Ctrl+S: the file holds exactly that text.
    ASSERT_TRUE(driver.until(caret()));
    ASSERT_TRUE(driver.keys(" 한글 입력"));
    ASSERT_TRUE(driver.until(editor_text() + " === '둘째 노트 고침 한글 입력'"));
    press("ctrl+s");
    EXPECT_TRUE(wait_for_file(file, "둘째 노트 고침 한글 입력")) << read_text(file);

    // The file changes on disk while the note has edits: the save stops at the conflict and the disk keeps its text.
    ASSERT_TRUE(driver.until(caret()));
    ASSERT_TRUE(driver.keys(" 더"));
    ASSERT_TRUE(driver.until(editor_text() + ".endsWith(' 더')"));
    notes.write("둘째.md", "밖에서 바꿈\n");
    press("ctrl+s");
    ASSERT_TRUE(driver.until("document.querySelector('.save-error-banner')"));
    EXPECT_EQ(driver.script("return [...document.querySelectorAll('.save-error-banner button')].find((b) => "
                            "b.textContent === '다시 저장')?.disabled ?? null;"),
              json(true));
    EXPECT_EQ(read_text(file), "밖에서 바꿈\n");

    // Reread from disk, type, and the program is killed: the draft is all that is left.
    ASSERT_TRUE(driver.click(marked(driver, ".save-error-banner button", "디스크 파일 다시 읽기")));
    ASSERT_TRUE(driver.click(marked(driver, "[role=alertdialog] button", "다시 읽기")));
    ASSERT_TRUE(driver.until(editor_text() + " === '밖에서 바꿈'"));
    ASSERT_TRUE(driver.until(caret()));
    ASSERT_TRUE(driver.keys(" 사라질 뻔"));
    auto vault = knowledge_core::Vault::open(notes.path(), state());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    ASSERT_TRUE(any_draft_holds(*vault, "밖에서 바꿈 사라질 뻔"));
    ASSERT_EQ(kill(app_pid(), SIGKILL), 0);
    EXPECT_EQ(exit_status(), 128 + SIGKILL);
  }
  fs::remove(home.path() / "exit-status");

  Driver driver(env(), home.path() / "desktop.log");
  ASSERT_FALSE(start(driver).empty());
  // "복구" brings the typed text back under its banner.
  ASSERT_TRUE(driver.click("button[aria-label='둘째.md 편집 내용 복구']"));
  ASSERT_TRUE(driver.until(editor_text() + " === '밖에서 바꿈 사라질 뻔'"));
  EXPECT_TRUE(driver.until("document.querySelector('.save-error-banner')?.textContent.includes('미저장 편집 내용을 복구했습니다')"));
  EXPECT_EQ(read_text(file), "밖에서 바꿈\n");

  // Ctrl+Q with unsaved text asks first; "저장" saves it and the program ends well.
  press_quit();
  ASSERT_TRUE(driver.click(marked(driver, "[role=alertdialog] button", "저장")));
  EXPECT_EQ(exit_status(), 0);
  EXPECT_EQ(read_text(file), "밖에서 바꿈 사라질 뻔");
}


const std::string kEnter = "\xEE\x80\x87";  // U+E007, the driver's Enter key

// Searches the folder and opens the hit named `name`.
void open_from_search(Driver& driver, const std::string& query, const std::string& name) {
  ASSERT_TRUE(driver.until("document.querySelector('.sidebar-search-input')"));
  ASSERT_TRUE(driver.script("const i = document.querySelector('.sidebar-search-input'); i.focus(); i.select(); return true;") == json(true));
  ASSERT_TRUE(driver.keys(query + kEnter));
  ASSERT_TRUE(driver.click(marked(driver, ".sidebar-search-result .sidebar-search-name", name)));
}

TEST_F(DesktopApp, OpensSearchHitsAndSavesOnlyTheEditedWord) {
  // In the writer's own form: no blank line after the front matter, no line end at the end.
  const std::string front = "---\ntitle: 차 목록\ntags:\n  - 하나\n---\n# 제목\n\n첫 문단의 보리차 이야기.";
  notes.write("앞머리.md", front);
  notes.write("공부/분석.md", "# 분석\n\n한국어 형태소 분석 메모\n");
  {
    // Indexed ahead: the app's own pass at start-up may still be running when the search goes out.
    const auto vault = knowledge_core::Vault::open(notes.path(), state());
    ASSERT_TRUE(vault.has_value()) << vault.error();
    ASSERT_TRUE(vault->reconcile(false).has_value());
  }
  Driver driver(env(), home.path() / "desktop.log");
  ASSERT_FALSE(start(driver).empty()) << "no WebDriver session";
  ASSERT_TRUE(driver.until("document.querySelector('.titlebar-title')?.textContent === '" + notes.path().filename().string() + "'"));

  // A search hit opens its note with the match in the editor's find panel.
  open_from_search(driver, "형태소", "분석.md");
  ASSERT_TRUE(driver.until(editor_text() + ".includes('형태소 분석 메모')"));
  EXPECT_TRUE(driver.until("document.querySelector('input[aria-label=\"찾을 내용\"]')?.value === '형태소'"));

  // Front matter already in the writer's form: one word edited, and only that word differs on disk.
  open_from_search(driver, "보리차", "앞머리.md");
  ASSERT_TRUE(driver.until(editor_text() + ".includes('보리차 이야기')"));
  ASSERT_TRUE(driver.until(caret("보리차")));
  ASSERT_TRUE(driver.keys("녹차"));
  ASSERT_TRUE(driver.until(editor_text() + ".includes('녹차 이야기')"));
  press("ctrl+s");
  std::string edited = front;
  edited.replace(edited.find("보리차"), std::string("보리차").size(), "녹차");
  EXPECT_TRUE(wait_for_file(notes.path() / "앞머리.md", edited)) << read_text(notes.path() / "앞머리.md");

  // The file can be on disk before the page hears the save ended; until then Ctrl+Q would ask first.
  ASSERT_TRUE(driver.until("document.querySelector('.status-line')?.textContent === '저장됨'"));
  press_quit();
  EXPECT_EQ(exit_status(), 0);
}

}  // namespace
