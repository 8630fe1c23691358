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

test("save states", () => {
  assert.deepEqual(
    (["saving", "failed", "dirty", "saved", null] as const).map(saveText),
    ["저장 중…", "저장 중지 · 확인 필요", "미저장 변경", "저장됨", ""],
  );
});
