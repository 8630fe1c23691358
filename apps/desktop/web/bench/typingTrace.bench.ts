// Typing into a 1 MiB rich note under a Chromium trace: the page's long-task
// observer only sees tasks of 50 ms or more, so the editor bench can say that
// none passed the goal but not by how much they stayed under it. The trace
// times every task of the page's main thread, reports included.
import { openPage } from "../test-ui/editor/harness";
import { koreanNote } from "./koreanNotes";

const { browser, page } = await openPage();
try {
  await page.evaluate(() => (window as any).harness.mount("warm"));
  await page.evaluate((t) => (window as any).harness.mount(t, { mode: "rich" }), koreanNote(1024 * 1024));
  await new Promise((r) => setTimeout(r, 500));
  const cdp = await page.context().newCDPSession(page);
  const events: any[] = [];
  cdp.on("Tracing.dataCollected", (d: any) => events.push(...d.value));
  const done = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", { categories: "devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  await page.evaluate(() => {
    const e = (window as any).harness.editor();
    e.view.focus();
    e.commands.setTextSelection(200);
  });
  await page.keyboard.type("가나다라마바사아자차카타파하".repeat(3), { delay: 40 });
  await new Promise((r) => setTimeout(r, 700));
  await cdp.send("Tracing.end");
  await done;
  const main = events.find((e) => e.name === "thread_name" && e.args?.name === "CrRendererMain");
  const tasks = events.filter((e) => e.name === "RunTask" && e.ph === "X" && (!main || (e.pid === main.pid && e.tid === main.tid)));
  const durs = tasks.map((e) => e.dur / 1000).sort((a, b) => b - a);
  const longest = durs[0] ?? 0;
  const verdict = longest <= 50 ? "ok" : "over the goal";
  console.log(`rich: longest typing task, traced ${longest.toFixed(1).padStart(8)} ms   goal <= 50 ms   ${verdict}`);
  console.log(`  (${tasks.length} main-thread tasks, reports included; the next longest: ${durs.slice(1, 6).map((d) => d.toFixed(1)).join(", ")} ms)`);
} finally {
  await browser.close();
}
