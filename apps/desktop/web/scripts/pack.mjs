// The asset blob: for every file, its path (UTF-8), a NUL, its size as 4 bytes little-endian,
// then its bytes; the whole sequence brotli-compressed. The desktop program decodes it once.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

function files(dir) {
  return readdirSync(dir, { withFileTypes: true })
    .flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]))
    .sort();
}

export async function packFolder(dir, target) {
  const parts = [];
  for (const file of files(dir)) {
    const name = relative(dir, file).split("\\").join("/");
    const bytes = readFileSync(file);
    const size = Buffer.alloc(4);
    size.writeUInt32LE(bytes.length);
    parts.push(Buffer.from(name, "utf8"), Buffer.from([0]), size, bytes);
  }
  const raw = Buffer.concat(parts);
  const packed = brotliCompressSync(raw, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 9,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  writeFileSync(target, packed);
}
