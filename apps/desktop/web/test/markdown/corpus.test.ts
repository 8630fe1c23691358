import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { splitFrontMatter } from "../../src/markdown/frontMatter";
import { readMarkdown } from "../../src/markdown/reader";
import { writeMarkdown } from "../../src/markdown/writer";
import { assertSchema } from "./build";

const web = process.cwd();
const roots = [join(web, "../../../examples/vault"), join(web, "test/markdown/fixtures")];

function notes(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? notes(path) : /\.(md|markdown)$/i.test(name) ? [path] : [];
  });
}

const corpus = roots.flatMap(notes).sort();

test("the corpus is there", () => {
  assert.ok(corpus.length >= 20, `found ${corpus.length} notes`);
});

test("writing is stable: write(read(write(d))) = write(d)", async (t) => {
  for (const path of corpus) {
    await t.test(path.slice(path.indexOf("/", web.length - 20)), () => {
      const { prefix, body } = splitFrontMatter(readFileSync(path, "utf8"));
      const document = readMarkdown(body);
      assertSchema(document);
      const written = writeMarkdown(document);
      assert.equal(writeMarkdown(readMarkdown(written)), written);
      assert.ok(!/\n$/.test(written), "the body never ends with a line end");
      assert.equal(splitFrontMatter(prefix + written).prefix, prefix, "the front matter survives");
    });
  }
});

test("nothing the note says is lost on the way through the editor", () => {
  // Every word of every note is still there after a read and a write.
  for (const path of corpus) {
    const { body } = splitFrontMatter(readFileSync(path, "utf8"));
    const written = writeMarkdown(readMarkdown(body));
    const words = body.replace(/<\/?[A-Za-z][^>]*>/g, " ").replace(/&#?\w+;/g, " ");
    for (const word of words.match(/[\p{L}\p{N}]+/gu) ?? []) {
      assert.ok(written.includes(word), `${path}: "${word}" is missing`);
    }
  }
});
