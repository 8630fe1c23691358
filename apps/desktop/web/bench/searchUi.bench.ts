// Speed of the search panel's results and the readiness summaries in headless Chromium.
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

function report(label: string, milliseconds: number, goal: number): void {
  const verdict = milliseconds <= goal ? "ok" : "over the goal";
  console.log(`${label.padEnd(30)} ${milliseconds.toFixed(3).padStart(8)} ms   goal <= ${goal} ms   ${verdict}`);
}

// Built by scripts/bench.mjs, which passes its place.
const searchPage = process.env.MINDLOFT_UI_SEARCH_PAGE ?? "";

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(searchPage).href);
  await page.waitForFunction(() => "searchBench" in window);
  const renders = await page.evaluate(() => {
    const bench = (window as any).searchBench;
    bench.renderHits(50); // warm up the component library's styles
    return Array.from({ length: 9 }, () => bench.renderHits(50) as number);
  });
  report("search: render 50 hits (median)", [...renders].sort((a, b) => a - b)[4]!, 30);
  const perRecompute = await page.evaluate(() => (window as any).searchBench.summaries(2_000) as number);
  report("readiness: recompute summaries", perRecompute, 1);
} finally {
  await browser.close();
}
