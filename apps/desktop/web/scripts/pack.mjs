// The asset blob the desktop program links in and serves:
//   4 bytes little-endian: the length of the compressed part;
//   the compressed part: brotli of the text files' entries;
//   the stored part: the entries of files that are compressed already (woff2),
//   which brotli would only slow down.
// An entry is the file's path (UTF-8), a NUL, its size as 4 bytes little-endian, its bytes.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, relative } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

function files(dir) {
  return readdirSync(dir, { withFileTypes: true })
    .flatMap((e) => (e.isDirectory() ? files(join(dir, e.name)) : [join(dir, e.name)]))
    .sort();
}

function entry(name, bytes) {
  const size = Buffer.alloc(4);
  size.writeUInt32LE(bytes.length);
  return [Buffer.from(name, "utf8"), Buffer.from([0]), size, bytes];
}

export async function packFolder(dir, target) {
  const text = [];
  const stored = [];
  for (const file of files(dir)) {
    const name = relative(dir, file).split("\\").join("/");
    (name.endsWith(".woff2") ? stored : text).push(...entry(name, readFileSync(file)));
  }
  const raw = Buffer.concat(text);
  const packed = brotliCompressSync(raw, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: 11,
      [constants.BROTLI_PARAM_LGWIN]: 22,
      [constants.BROTLI_PARAM_SIZE_HINT]: raw.length,
    },
  });
  const length = Buffer.alloc(4);
  length.writeUInt32LE(packed.length);
  writeFileSync(target, Buffer.concat([length, packed, ...stored]));
}
