// Interface tests in headless Chromium: builds the page as it ships, bundles test-ui/**/*.ui.ts
// and runs them with node's test runner. Each test file drives the page through a fake bridge,
// except those under test-ui/editor/, which drive the editors alone on a page of their own;
// those under test-ui/sidebar/ load the sidebar alone, behind the same fake bridge.
import { spawnSync } from "node:child_process";
import { readdirSync, rmSync } from "node:fs";
import { join, relative, resolve } from "node:path";
import { bundleForNode } from "./bundle.mjs";
import { buildEditorPage } from "./editorPage.mjs";
import { buildSidebarPage } from "./sidebarPage.mjs";

const out = "build-ui";
const site = resolve(out, "app", "site");

function testFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return testFiles(path);
    return entry.name.endsWith(".ui.ts") ? [path] : [];
  });
}

rmSync(out, { recursive: true, force: true });
const built = spawnSync(process.execPath, ["scripts/build.mjs", join(out, "app")], { stdio: "inherit" });
if (built.status !== 0) process.exit(built.status ?? 1);

const editorPage = await buildEditorPage(join(out, "editor"));
const sidebarPage = await buildSidebarPage(join(out, "sidebar"));

const entries = testFiles("test-ui");
await bundleForNode(entries, join(out, "tests"), { outbase: "test-ui", sourcemap: "inline" });
const files = entries.map((e) => join(out, "tests", relative("test-ui", e)).replace(/\.ts$/, ".mjs"));
const run = spawnSync(
  process.execPath,
  ["--enable-source-maps", "--test", "--test-reporter=spec", "--test-concurrency=2", ...files, ...process.argv.slice(2)],
  { stdio: "inherit", env: { ...process.env, MINDLOFT_UI_SITE: site, MINDLOFT_UI_EDITOR_PAGE: editorPage, MINDLOFT_UI_SIDEBAR_PAGE: sidebarPage } },
);
process.exit(run.status ?? 1);
