// Builds the page the sidebar's component tests and benchmark drive: the sidebar mounted
// alone beside a small stand-in for the shell, talking to the page's bridge.
import { build } from "esbuild";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

export async function buildSidebarPage(out) {
  mkdirSync(out, { recursive: true });
  await build({
    entryPoints: ["test-ui/sidebar/page.tsx"],
    outfile: join(out, "page.js"),
    bundle: true,
    format: "iife",
    platform: "browser",
    target: "es2022",
    jsx: "automatic",
    define: { "process.env.NODE_ENV": '"production"' },
    logLevel: "warning",
  });
  writeFileSync(
    join(out, "index.html"),
    `<!doctype html><html lang="ko"><head><meta charset="utf-8"><link rel="stylesheet" href="page.css"></head>` +
      `<body><div id="root"></div><script src="page.js"></script></body></html>`,
  );
  return resolve(out, "index.html");
}
