// Speed of the folder tree in headless Chromium: a listing of 10,000 entries (the listing
// limit) rendered and scrolled, the sidebar alone on its test page behind the fake bridge.
import { closeAll, openApp } from "../test-ui/harness";

const entries = 10_000;

function report(label: string, milliseconds: number, goal: number): void {
  const verdict = milliseconds <= goal ? "ok" : "over the goal";
  console.log(`${label.padEnd(36)} ${milliseconds.toFixed(1).padStart(8)} ms   goal <= ${goal} ms   ${verdict}`);
}

// Folders first, then notes, as the listing comes; names of varying length.
const listing = Array.from({ length: entries }, (_, i) => {
  const folder = i < 400;
  const name = `${folder ? "폴더" : "회의록"} ${String(i).padStart(5, "0")}${i % 7 === 0 ? " 분기별 검색 품질 리뷰와 후속 작업" : ""}${folder ? "" : ".md"}`;
  return { path: name, name, directory: folder };
});

const page = process.env.MINDLOFT_UI_SIDEBAR_PAGE ?? "";
const app = await openApp({ list_folder: (args) => (args.path === "" ? listing : []) }, { page });
try {
  await app.page.waitForFunction(() => "sidebar" in window);
  const bridgeMs = await app.page.evaluate(async () => {
    const start = performance.now();
    await (window as any).__MINDLOFT__.invoke("list_folder", { vaultId: "warm", path: "" });
    return performance.now() - start;
  });
  const renderMs = await app.page.evaluate(async (count) => {
    const start = performance.now();
    (window as any).sidebar.set({ vault: { vaultId: "b".repeat(64), name: "큰 폴더" } });
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    // Long listings render only the rows in view: done when the last entry has its place.
    const tree = () => document.querySelector<HTMLElement>('[role="tree"]');
    while (!tree()?.querySelector('[role="treeitem"]') || tree()!.offsetHeight < count * 28) await frame();
    await frame();
    return performance.now() - start;
  }, entries);
  report("render 10,000 entries", renderMs, 500);
  console.log(`  (of which the fake bridge's round trip with the listing: ${bridgeMs.toFixed(1)} ms)`);

  const scroll = await app.page.evaluate(async () => {
    const tasks: number[] = [];
    const observer = new PerformanceObserver((list) => tasks.push(...list.getEntries().map((e) => e.duration)));
    observer.observe({ type: "longtask" });
    const scroller = document.querySelector<HTMLElement>(".sidebar-scroll")!;
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    let frames = 0;
    for (const direction of [1, -1]) {
      while (direction > 0 ? scroller.scrollTop + scroller.clientHeight < scroller.scrollHeight - 1 : scroller.scrollTop > 0) {
        scroller.scrollTop += direction * 900;
        await frame();
        frames++;
      }
    }
    await frame();
    observer.disconnect();
    return { longest: Math.max(0, ...tasks), count: tasks.length, frames };
  });
  report("longest task while scrolling", scroll.longest, 50);
  console.log(`  (${scroll.count} tasks of 50 ms or more over ${scroll.frames} scrolled frames, top to bottom and back)`);

  const selectMs = await app.page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(r));
    const start = performance.now();
    (window as any).sidebar.set({ activePath: "회의록 05000.md", dirty: ["회의록 05001.md"] });
    await frame();
    return performance.now() - start;
  });
  console.log(`${"open note and dirty mark changed".padEnd(36)} ${selectMs.toFixed(1).padStart(8)} ms   (no goal)`);
} finally {
  await app.close();
  await closeAll();
}
