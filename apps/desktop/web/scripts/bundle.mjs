// Bundles TypeScript entry points for node, packages left to node_modules.
import { build } from "esbuild";

export async function bundleForNode(entryPoints, outdir, extra = {}) {
  await build({
    entryPoints,
    outdir,
    outExtension: { ".js": ".mjs" },
    bundle: true,
    format: "esm",
    platform: "node",
    target: "node20",
    packages: "external",
    logLevel: "warning",
    ...extra,
  });
}
