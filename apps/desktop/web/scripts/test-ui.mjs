// Bundles the component-test page for the browser and the tests for node, then
// runs the tests (node's runner), which drive headless Chromium over the page.
import { spawnSync } from "node:child_process";
import { readdirSync, rmSync, writeFileSync, mkdirSync } from "node:fs";
import { join } from "node:path";
import { build } from "esbuild";
import { bundleForNode } from "./bundle.mjs";

const out = "build-ui";
rmSync(out, { recursive: true, force: true });
mkdirSync(out, { recursive: true });
await build({
  entryPoints: ["test/ui/page.tsx"],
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
  `<!doctype html><html lang="ko"><head><meta charset="utf-8"><style>
  .find-match { background: #fef08a } .find-match-current { background: #fdba74 }
  .document-scroll { height: 600px; overflow: auto } .large-source-editor { height: 600px }
  .large-source-editor .cm-editor { height: 100% }
  </style></head><body><div id="app"></div><script src="page.js"></script></body></html>`,
);
const tests = readdirSync("test/ui").filter((n) => n.endsWith(".ui.test.ts") && (!process.env.UI_ONLY || n.startsWith(process.env.UI_ONLY))).map((n) => join("test/ui", n));
await bundleForNode(tests, out, { outbase: "test/ui", sourcemap: "inline" });
const built = tests.map((t) => join(out, t.replace(/^test\/ui\//, "").replace(/\.ts$/, ".mjs")));
const run = spawnSync(process.execPath, ["--enable-source-maps", "--test", "--test-concurrency=2", "--test-reporter=spec", ...built, ...process.argv.slice(2)], {
  stdio: "inherit",
});
process.exit(run.status ?? 1);
