// Builds every test/**/*.test.ts with esbuild and runs them with node's own test runner.
import { spawnSync } from "node:child_process";
import { readdirSync, rmSync } from "node:fs";
import { join, relative } from "node:path";
import { bundleForNode } from "./bundle.mjs";

const out = "build-test";

function testFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) return testFiles(path);
    return entry.name.endsWith(".test.ts") ? [path] : [];
  });
}

const entries = testFiles("test");
rmSync(out, { recursive: true, force: true });
await bundleForNode(entries, out, { outbase: "test", sourcemap: "inline" });

const built = entries.map((e) => join(out, relative("test", e)).replace(/\.ts$/, ".mjs"));
const run = spawnSync(process.execPath, ["--enable-source-maps", "--test", "--test-reporter=spec", ...built, ...process.argv.slice(2)], {
  stdio: "inherit",
});
process.exit(run.status ?? 1);
