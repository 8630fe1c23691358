// Builds bench/*.bench.ts with esbuild and runs each; every bench prints its figures beside its goals.
import { spawnSync } from "node:child_process";
import { readdirSync } from "node:fs";
import { join } from "node:path";
import { bundleForNode } from "./bundle.mjs";
import { buildEditorPage } from "./editorPage.mjs";
import { buildSidebarPage } from "./sidebarPage.mjs";
import { buildTestPage } from "./testPage.mjs";

const out = "build-bench";
const entries = readdirSync("bench").filter((n) => n.endsWith(".bench.ts")).map((n) => join("bench", n));
await bundleForNode(entries, out);
// The editors' benchmark drives them in headless Chromium on their test page.
const editorPage = await buildEditorPage(join(out, "editor-page"));
// The sidebar's benchmark drives it alone on its test page.
const sidebarPage = await buildSidebarPage(join(out, "sidebar-page"));
// The search panel's benchmark drives the results list and the readiness summaries alone.
const searchPage = await buildTestPage(join(out, "search-page"), "bench/searchPage.tsx", {
  body: `<div id="app" style="width:400px;height:800px"></div>`,
  esbuild: { loader: { ".css": "empty" } },
});
let status = 0;
for (const entry of entries) {
  const file = join(out, entry.replace(/^bench\//, "").replace(/\.ts$/, ".mjs"));
  console.log(`== ${entry}`);
  status ||= spawnSync(process.execPath, [file], { stdio: "inherit", env: { ...process.env, MINDLOFT_UI_EDITOR_PAGE: editorPage, MINDLOFT_UI_SIDEBAR_PAGE: sidebarPage, MINDLOFT_UI_SEARCH_PAGE: searchPage } }).status ?? 1;
}
process.exit(status);
