// Crash-recovery drafts through the running desktop program: ten seconds of typing
// into a 1 MiB note (how many draft writes overlap, how long each takes from the page's
// call to its answer) and one draft of a 5 MiB note in the source editor.
#include <cstdio>
#include <string>

#include "e2e/driver.h"
#include "testing/temp.h"
#include "vault/store/vault.h"

using namespace mindloft::desktop::e2e;

namespace {

std::string note_of(std::size_t bytes) {
  std::string text;
  for (int i = 1; text.size() < bytes; ++i) {
    if (i % 20 == 1) text += "## 구간 " + std::to_string(i / 20 + 1) + "\n\n";
    text += "오늘의 기록 " + std::to_string(i) + ": 형태소 분석과 검색 색인을 정리하고, 저장 흐름을 다시 확인했다.\n\n";
  }
  text.resize(bytes - 1);
  // Cut at a byte boundary of UTF-8: drop a partial character at the end.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
  if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
  text += '\n';
  return text;
}

}  // namespace

int main() {
  Display display;
  if (display.name.empty()) return 1;
  knowledge_core::testing::TempDir home;
  knowledge_core::testing::TempDir notes;
  notes.write("큰.md", "# 큰 메모\n\n" + note_of(1 << 20));
  notes.write("아주 큰.md", "# 아주 큰 메모\n\n" + note_of(5 << 20));
  std::filesystem::create_directories(home.path() / "home");
  auto vault = knowledge_core::Vault::open(notes.path(), home.path() / "state");
  if (!vault || !vault->remember()) return 1;
  Driver driver({{"DISPLAY", display.name},
                 {"HOME", (home.path() / "home").string()},
                 {"MINDLOFT_STATE_DIR", (home.path() / "state").string()},
                 {"GDK_BACKEND", "x11"},
                 {"NO_AT_BRIDGE", "1"}});
  if (driver.start(MINDLOFT_APP).empty()) return 1;
  driver.post("/session/" + driver.session() + "/timeouts", {{"script", 120000}});
  if (!driver.until("document.querySelector('.welcome-pane h1')?.textContent === 'Markdown 파일을 선택하세요' && "
                    "document.querySelector('.editor-row[aria-busy=\"false\"]')")) {
    return 1;
  }
  // Three steps, each well inside the driver's one-minute answer limit; they share window.bench.
  const auto opened = driver.script(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      const d = {};
      window.dispatchEvent(new CustomEvent('mindloft-test-hooks', {detail: d}));
      const s = d.sessions;
      const client = s.client;
      const original = client.checkpoint;
      const bench = window.bench = {s, original, inFlight: 0, most: 0, writes: [], reports: []};
      // When the editor reported its text: a key whose frame held a report is told apart.
      const changed = s.editorChanged;
      s.editorChanged = function (...args) { bench.reports.push(performance.now()); return changed.apply(this, args); };
      client.checkpoint = async (record) => {
        bench.inFlight++;
        bench.most = Math.max(bench.most, bench.inFlight);
        const t = performance.now();
        try { return await original(record); }
        finally { bench.inFlight--; bench.writes.push({ms: performance.now() - t, mode: record.mode}); }
      };
      const t = performance.now();
      await s.openNote('큰.md');
      for (let i = 0; i < 600 && !document.querySelector('.rich-editor'); i++) await new Promise((r) => setTimeout(r, 50));
      return document.querySelector('.rich-editor') ? {openMs: performance.now() - t} : {failed: 'no rich editor'};
    })().then(done, (e) => done({failed: String(e && e.message || e)}));
  )", true);
  const auto typed = opened.contains("openMs") ? driver.script(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      const {s, writes} = window.bench;
      // The cursor at the note's end, through the editor as a click there would put it.
      document.querySelector('.rich-editor').editor.commands.focus('end');
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 300)));
      // A key every 50 ms for 10 s, or as often as the editor takes them when it is slower;
      // each key's time in the editor, and until the frame that shows it has been drawn.
      const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const started = performance.now();
      let keys = 0;
      const slowest = [];
      const frames = [];
      const quiet = [];  // frames of keys with no report made between the key and its frame
      while (performance.now() - started < 10000) {
        const t = performance.now();
        document.execCommand('insertText', false, keys % 10 === 9 ? ' ' : '가');
        slowest.push(performance.now() - t);
        await frame();
        const shown = performance.now();
        frames.push(shown - t);
        if (!window.bench.reports.some((at) => at >= t && at <= shown)) quiet.push(shown - t);
        keys++;
        await new Promise((r) => setTimeout(r, Math.max(0, started + keys * 50 - performance.now())));
      }
      slowest.sort((a, b) => a - b);
      frames.sort((a, b) => a - b);
      quiet.sort((a, b) => a - b);
      s.flushEditor();
      await s.waitForDrafts();
      const times = writes.map((w) => w.ms).sort((a, b) => a - b);

      // The same note's draft written while nothing else runs in the page.
      const from = writes.length;
      s.editorChanged('큰.md', s.session('큰.md').draft + '.');
      await s.waitForDrafts();
      const idle = writes[from]?.ms ?? -1;
      const session = s.session('큰.md');
      return {writes: times.length, most: window.bench.most, max: times[times.length - 1] ?? -1, over: times.filter((t) => t > 100).length,
              median: times[Math.floor(times.length / 2)] ?? -1, grew: session.draft.length - session.snapshot.content.length,
              keys, keyMedian: slowest[Math.floor(keys / 2)], frameMedian: frames[Math.floor(keys / 2)], frameMax: frames[keys - 1],
              quietMax: quiet[quiet.length - 1] ?? -1, quietKeys: quiet.length, idle};
    })().then(done, (e) => done({failed: String(e && e.message || e)}));
  )", true) : opened;
  const auto large = typed.contains("writes") ? driver.script(R"(
    const done = arguments[arguments.length - 1];
    (async () => {
      const bench = window.bench;
      const s = bench.s;
      await s.openNote('아주 큰.md');
      for (let i = 0; i < 1200 && !document.querySelector('.large-source-editor .cm-content'); i++) await new Promise((r) => setTimeout(r, 50));
      if (!document.querySelector('.large-source-editor .cm-content')) return {failed: 'no source editor'};
      const from = bench.writes.length;
      s.editorChanged('아주 큰.md', s.session('아주 큰.md').draft + '끝');
      await s.waitForDrafts();
      const write = bench.writes[from];
      s.client.checkpoint = bench.original;
      await s.discardAll();
      return write ? {ms: write.ms, mode: write.mode} : {failed: 'no draft write'};
    })().then(done, (e) => done({failed: String(e && e.message || e)}));
  )", true) : typed;
  if (!large.contains("ms")) {
    std::fprintf(stderr, "sessions bench failed: %s\n", large.dump().c_str());
    return 1;
  }
  std::printf("%-52s %9d     goal <= 1 (%d draft writes; %d keys, median %.0f ms each in the editor; opening took %.0f ms)\n",
              "typing 10 s into a 1 MiB note: draft writes in flight", typed["most"].get<int>(), typed["writes"].get<int>(),
              typed["keys"].get<int>(), typed["keyMedian"].get<double>(), opened["openMs"].get<double>());
  std::printf("%-52s %9.1f ms  goal <= 50 ms (%d of %d keys; the frame waits for the screen's next refresh)\n",
              "  key to the frame showing it, slowest without report", typed["quietMax"].get<double>(),
              typed["quietKeys"].get<int>(), typed["keys"].get<int>());
  std::printf("%-52s %9.1f ms  (median %.1f ms; the editor's reports and the draft writes included)\n",
              "  key to the frame showing it, slowest of all", typed["frameMax"].get<double>(),
              typed["frameMedian"].get<double>());
  std::printf("%-52s %9.1f ms  goal <= 100 ms (median %.1f ms, %d of %d over 100 ms; the page is held by the editor meanwhile)\n",
              "  slowest draft write while typing, end to end", typed["max"].get<double>(), typed["median"].get<double>(),
              typed["over"].get<int>(), typed["writes"].get<int>());
  std::printf("%-52s %9.1f ms  goal <= 100 ms\n", "1 MiB note: one draft write with the page idle", typed["idle"].get<double>());
  std::printf("%-52s %9.1f ms  goal <= 300 ms (editor mode %s)\n", "5 MiB note: one draft write in the source editor",
              large["ms"].get<double>(), large["mode"].get<std::string>().c_str());
  return 0;
}
