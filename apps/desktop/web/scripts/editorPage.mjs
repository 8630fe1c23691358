// Builds the page the editor component tests and benchmarks drive: the editors
// mounted alone, with recording callbacks, outside the shell.
import { build } from "esbuild";
import { mkdirSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";

export async function buildEditorPage(out) {
  mkdirSync(out, { recursive: true });
  await build({
    entryPoints: ["test-ui/editor/page.tsx"],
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
  return resolve(out, "index.html");
}
