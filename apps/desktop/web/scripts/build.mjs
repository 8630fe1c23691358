// Builds the interface into a folder (default dist/) and packs that folder into assets.br,
// the one compressed blob the desktop program links in and serves under app://localhost/.
//   node scripts/build.mjs [out-dir] [--dev]
import { build } from "esbuild";
import { copyFileSync, mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { noticesPlugin } from "./notices.mjs";
import { packFolder } from "./pack.mjs";

const args = process.argv.slice(2);
const dev = args.includes("--dev");
const out = args.find((a) => !a.startsWith("--")) ?? "dist";
const site = join(out, "site");

// The serif face ships woff2 and woff; every engine we run reads woff2, so the woff
// references stay unresolved and never enter the blob.
const skipWoff = {
  name: "skip-woff",
  setup(b) {
    b.onResolve({ filter: /\.woff$/ }, (a) => ({ path: a.path, external: true }));
  },
};

rmSync(site, { recursive: true, force: true });
mkdirSync(site, { recursive: true });
await build({
  entryPoints: { app: "src/main.tsx" },
  outdir: site,
  bundle: true,
  format: "esm",
  platform: "browser",
  target: "es2022",
  minify: !dev,
  sourcemap: dev ? "inline" : false,
  jsx: "automatic",
  loader: { ".woff2": "file" },
  assetNames: "fonts/[name]-[hash]",
  define: { "process.env.NODE_ENV": dev ? '"development"' : '"production"' },
  plugins: [skipWoff, noticesPlugin()],
  legalComments: "none",
  logLevel: "warning",
});
copyFileSync("src/index.html", join(site, "index.html"));
copyFileSync("src/bridge/bridge.js", join(site, "bridge.js"));
await packFolder(site, join(out, "assets.br"));
