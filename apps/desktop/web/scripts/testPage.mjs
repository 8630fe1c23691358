// Builds a page that component tests and benchmarks drive in headless Chromium:
// `entry` bundled for the browser as page.js, beside an index.html with the
// given extras in its head and elements in its body. Returns the page's path.
import { build } from "esbuild";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

export async function buildTestPage(out, entry, { head = "", body, esbuild = {} }) {
  mkdirSync(out, { recursive: true });
  await build({
    entryPoints: [entry],
    outfile: join(out, "page.js"),
    bundle: true,
    format: "iife",
    platform: "browser",
    target: "es2022",
    jsx: "automatic",
    define: { "process.env.NODE_ENV": '"production"' },
    logLevel: "warning",
    ...esbuild,
  });
  writeFileSync(
    join(out, "index.html"),
    `<!doctype html><html lang="ko"><head><meta charset="utf-8">${head}</head>` +
      `<body>${body}<script src="page.js"></script></body></html>`,
  );
  return resolve(out, "index.html");
}
