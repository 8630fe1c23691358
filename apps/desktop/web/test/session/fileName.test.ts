import { test } from "node:test";
import assert from "node:assert/strict";
import { checkedNoteName, newNotePath } from "../../src/session/fileName";

test("new note names", () => {
  const accepted: [string, string][] = [
    ["  새 메모.md ", "새 메모.md"],
    ["메모.MARKDOWN", "메모.MARKDOWN"],
    ["a.b.Md", "a.b.Md"],
  ];
  for (const [input, name] of accepted) assert.equal(checkedNoteName(input), name);
  for (const refused of ["", "   ", "메모", ".md", ".숨김.md", "a/b.md", "a\\b.md", "a:b.md", "a<b>.md", 'a"b.md', "a|b.md", "a?.md", "a*.md", "a\tb.md", "a.md.txt"]) {
    assert.equal(checkedNoteName(refused), null, refused);
  }
  assert.equal(newNotePath("", "a.md"), "a.md");
  assert.equal(newNotePath("노트/일기", "a.md"), "노트/일기/a.md");
});
