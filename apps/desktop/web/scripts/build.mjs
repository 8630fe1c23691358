// Bundles the interface's modules into dist/. For now that is the Markdown round trip.
import { build } from "esbuild";

await build({
  entryPoints: { markdown: "src/markdown/index.ts" },
  outdir: "dist",
  bundle: true,
  format: "esm",
  platform: "browser",
  target: "es2022",
  minify: true,
  sourcemap: true,
  logLevel: "warning",
});
