import assert from "node:assert/strict";
import { test } from "node:test";
import { splitFrontMatter } from "../../src/markdown/frontMatter";
import { readMarkdown } from "../../src/markdown/reader";
import { writeMarkdown } from "../../src/markdown/writer";

test("the front matter split", () => {
  const cases: Array<[string, string, string]> = [
    ["---\ntitle: 제목\n---\n본문", "---\ntitle: 제목\n---\n", "본문"],
    ["---\r\ntitle: a\r\n---\r\nbody\r\n", "---\r\ntitle: a\r\n---\r\n", "body\r\n"],
    ["--- \t\na: 1\n...  \nbody", "--- \t\na: 1\n...  \n", "body"],
    ["---\n---\nbody", "---\n---\n", "body"],
    ["---\na: 1\n---", "---\na: 1\n---", ""],
    ["\ufeff---\na: 1\n---\nx", "\ufeff---\na: 1\n---\n", "x"],
    ["\ufeffx", "\ufeff", "x"],
    ["---\n- a\n- b\n---\nx", "", "---\n- a\n- b\n---\nx"],
    ["---\njust text\n---\nx", "", "---\njust text\n---\nx"],
    ["---\na: [\n---\nx", "", "---\na: [\n---\nx"],
    ["---\na: 1\na: 2\n---\nx", "", "---\na: 1\na: 2\n---\nx"],
    ["---\na: 1\nno end", "", "---\na: 1\nno end"],
    ["----\na: 1\n---\nx", "", "----\na: 1\n---\nx"],
    [" ---\na: 1\n---\nx", "", " ---\na: 1\n---\nx"],
    ["\ufeff---\n- list\n---\n", "\ufeff", "---\n- list\n---\n"],
  ];
  for (const [text, prefix, body] of cases) {
    assert.deepEqual(splitFrontMatter(text), { prefix, body }, JSON.stringify(text));
  }
});

test("after an edit of the body the prefix comes back byte for byte", () => {
  const text = "\ufeff---\r\ntags: [a, b]\r\ntitle: 노트\r\n---\r\n첫 줄\r\n";
  const { prefix, body } = splitFrontMatter(text);
  const edited = readMarkdown(body);
  edited.content![0]!.content![0]!.text = "바뀐 줄";
  const saved = prefix + writeMarkdown(edited);
  assert.equal(saved, "\ufeff---\r\ntags: [a, b]\r\ntitle: 노트\r\n---\r\n바뀐 줄");
});

test("front matter that is not a mapping is read as Markdown", () => {
  const { body } = splitFrontMatter("---\n- a\n---\n");
  assert.equal(readMarkdown(body).content![0]!.type, "horizontalRule");
});
