// Speed of the editors mounted in headless Chromium on generated Korean notes.
import type { Page } from "playwright-core";
import { openPage } from "../test-ui/editor/harness";
import { koreanNote } from "./koreanNotes";

const MIB = 1024 * 1024;

function report(label: string, milliseconds: number, goal: number): void {
  const verdict = milliseconds <= goal ? "ok" : "over the goal";
  console.log(`${label.padEnd(30)} ${milliseconds.toFixed(1).padStart(8)} ms   goal <= ${goal} ms   ${verdict}`);
}

/** Mounts a note; the time runs until the first frame that shows it has been drawn. */
async function mountShown(page: Page, text: string, mode: "rich" | "source"): Promise<{ ms: number; call: number }> {
  return page.evaluate(
    async ([t, m]) => {
      const start = performance.now();
      const { ms } = (window as any).harness.mount(t, { mode: m });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return { ms: performance.now() - start, call: ms as number };
    },
    [text, mode] as const,
  );
}

const { browser, page } = await openPage();
try {
  const note = koreanNote(1 * MIB);
  await page.evaluate(() => (window as any).harness.mount("warm"));
  const mounted = await mountShown(page, note, "rich");
  report("rich: mount 1 MiB", mounted.ms, 1000);
  console.log(`  (of which the mount call: ${mounted.call.toFixed(1)} ms, the rest the first frame)`);

  // Long tasks while typing, apart from the ones that wrote a report.
  await page.evaluate(() => {
    const w = window as any;
    w.longTasks = [];
    new PerformanceObserver((list) => w.longTasks.push(...list.getEntries().map((e) => ({ start: e.startTime, duration: e.duration })))).observe({ type: "longtask" });
    const e = w.harness.editor();
    e.view.focus();
    e.commands.setTextSelection(200);
  });
  await page.keyboard.type("가나다라마바사아자차카타파하".repeat(3), { delay: 40 });
  await new Promise((r) => setTimeout(r, 700));
  const typing = await page.evaluate(() => {
    const w = window as any;
    const reports = w.harness.events.filter((e: { kind: string }) => e.kind === "change").map((e: { at: number }) => e.at);
    const tasks = w.longTasks as Array<{ start: number; duration: number }>;
    // A report is made at the very end of its task, and long-task times are whole milliseconds.
    const wrote = (t: { start: number; duration: number }) => reports.some((at: number) => at >= t.start && at <= t.start + t.duration + 2);
    const others = tasks.filter((t) => !wrote(t));
    return { other: Math.max(0, ...others.map((t) => t.duration)), report: Math.max(0, ...tasks.filter(wrote).map((t) => t.duration)), reports: reports.length };
  });
  report("rich: longest typing task", typing.other, 50);
  console.log(`  (longest task that wrote one of ${typing.reports} reports: ${typing.report.toFixed(1)} ms)`);

  const find = await page.evaluate(() => {
    const e = (window as any).harness.editor();
    e.commands.setSearch("검색", false);
    const samples: number[] = [];
    for (let i = 0; i < 9; i++) {
      const start = performance.now();
      e.commands.insertContent("가");
      samples.push(performance.now() - start);
    }
    e.commands.setSearch("", false);
    const plain: number[] = [];
    for (let i = 0; i < 9; i++) {
      const start = performance.now();
      e.commands.insertContent("가");
      plain.push(performance.now() - start);
    }
    const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]!;
    return { withSearch: median(samples), without: median(plain) };
  });
  report("rich: find recompute per edit", Math.max(0, find.withSearch - find.without), 30);

  const large = koreanNote(9 * MIB);
  const source = await mountShown(page, large, "source");
  report("source: mount 9 MiB", source.ms, 1000);
  console.log(`  (of which the mount call: ${source.call.toFixed(1)} ms, the rest the first frame)`);
  const flushMs = await page.evaluate(() => {
    const w = window as any;
    w.harness.view().dispatch({ changes: { from: 10, insert: "가" } });
    const start = performance.now();
    w.harness.source().flush();
    return performance.now() - start;
  });
  report("source: report 9 MiB", flushMs, 50);
} finally {
  await browser.close();
}
