import { test } from "node:test";
import assert from "node:assert/strict";
import { noteFacts, saveText } from "../../src/shell/statusLine";

test("note facts: characters by code point, lines by line feeds, local time or a dash", () => {
  const when = new Date(2025, 2, 2, 9, 5).getTime();
  assert.deepEqual(noteFacts("가😀\nb", when), { length: "4자", lines: "2줄", modified: "수정날짜: 2025-03-02 09:05" });
  assert.deepEqual(noteFacts("", undefined), { length: "0자", lines: "1줄", modified: "수정날짜: —" });
  const long = "x".repeat(1234) + "\n".repeat(1500);
  assert.deepEqual(noteFacts(long, undefined).length, "2,734자");
  assert.deepEqual(noteFacts(long, undefined).lines, "1,501줄");
});

test("note facts: a character is a code point wherever surrogates stand", () => {
  const cases: [string, string, number][] = [
    ["plain text has its length", "abc 가나다", 7],
    ["a pair is one", "😀", 1],
    ["pairs side by side", "😀😀😀", 3],
    ["a combining mark counts on its own", "e\u0301 한\u0301", 5],
    ["an emoji with a skin tone and a joiner", "👍🏽\u200d", 3],
    ["a lone high surrogate at the end", "ab\ud83d", 3],
    ["a lone low surrogate at the start", "\ude00ab", 3],
    ["a low before a high is two", "\ude00\ud83d", 2],
    ["a high before a pair", "\ud83d\ud83d\ude00", 2],
    ["surrogates far into a long text", "x".repeat(100_000) + "😀\ud83d" + "y".repeat(10), 100_012],
  ];
  for (const [name, text, expected] of cases) {
    assert.equal([...text].length, expected, `${name}: the table itself`);
    assert.equal(noteFacts(text, undefined).length, `${expected.toLocaleString("ko-KR")}자`, name);
  }
});

test("save states", () => {
  assert.deepEqual(
    (["saving", "failed", "dirty", "saved", null] as const).map(saveText),
    ["저장 중…", "저장 중지 · 확인 필요", "미저장 변경", "저장됨", ""],
  );
});
