// Speed of the search panel's results and the readiness summaries in headless Chromium.
import { build } from "esbuild";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

function report(label: string, milliseconds: number, goal: number): void {
  const verdict = milliseconds <= goal ? "ok" : "over the goal";
  console.log(`${label.padEnd(30)} ${milliseconds.toFixed(3).padStart(8)} ms   goal <= ${goal} ms   ${verdict}`);
}

const out = resolve("build-bench", "search-page");
mkdirSync(out, { recursive: true });
await build({
  entryPoints: ["bench/searchPage.tsx"],
  outfile: join(out, "page.js"),
  bundle: true,
  format: "iife",
  platform: "browser",
  target: "es2022",
  jsx: "automatic",
  loader: { ".css": "empty" },
  define: { "process.env.NODE_ENV": '"production"' },
  logLevel: "warning",
});
writeFileSync(
  join(out, "index.html"),
  `<!doctype html><html lang="ko"><head><meta charset="utf-8"></head><body><div id="app" style="width:400px;height:800px"></div><script src="page.js"></script></body></html>`,
);

const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", headless: true, args: ["--no-sandbox", "--disable-gpu"] });
try {
  const page = await browser.newPage();
  await page.goto(pathToFileURL(join(out, "index.html")).href);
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
