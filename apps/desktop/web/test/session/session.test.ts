import { test } from "node:test";
import assert from "node:assert/strict";
import { DraftWriter, type StampedRecord } from "../../src/session/draftWriter";
import { attemptFor, errorWithoutCode, failureText, isDirty, newSession } from "../../src/session/session";

const snapshot = { vaultId: "v", documentId: "d", relativePath: "a.md", revision: "r1", content: "본문" };

test("a save attempt is kept only while it still describes the save", () => {
  const session = { ...newSession(snapshot), draft: "고친 본문" };
  const kept = attemptFor(undefined, session);
  assert.deepEqual({ draft: kept.draft, revision: kept.revision }, { draft: "고친 본문", revision: "r1" });
  assert.equal(attemptFor(kept, session), kept);
  assert.notEqual(attemptFor(kept, { ...session, draft: "또 고친 본문" }).id, kept.id);
  assert.notEqual(attemptFor(kept, { ...session, snapshot: { ...snapshot, revision: "r2" } }).id, kept.id);
});

test("dirty, error texts and the banner's text", () => {
  const session = newSession(snapshot);
  assert.equal(isDirty(session), false);
  assert.equal(isDirty({ ...session, editorPending: true }), true);
  assert.equal(isDirty({ ...session, draft: "x" }), true);
  assert.equal(failureText({ code: "CONFLICT", message: "m" }, "m"), "CONFLICT: m");
  assert.equal(failureText({ message: "m" }, "m"), "IO_ERROR: m");
  assert.equal(failureText({ code: "", message: "m" }, "m"), "IO_ERROR: m");
  const banners: [string, string][] = [
    ["IO_ERROR: 쓰지 못했습니다.", "쓰지 못했습니다."],
    ["RECOVERED: 복구한 내용입니다: 확인하세요.", "복구한 내용입니다: 확인하세요."],
    ["Not a code: 그대로", "Not a code: 그대로"],
  ];
  for (const [error, shown] of banners) assert.equal(errorWithoutCode(error), shown);
});

test("the draft writer reports the first failure of a loop and the next loop starts clean", async () => {
  const sent: number[] = [];
  let failing = true;
  const writer = new DraftWriter(async (record: StampedRecord) => {
    sent.push(record.sequence);
    await Promise.resolve();
    if (failing && record.sequence === 1) throw new Error("첫 번째 실패");
  });
  const record = { draftId: "d", base: snapshot, content: "", mode: "rich" as const, assets: [], pendingSave: null };
  const first = writer.write(record);
  writer.write({ ...record, content: "a" }).catch(() => {});
  const last = writer.write({ ...record, content: "ab" });
  assert.equal(first, last, "one loop per draft");
  await assert.rejects(last, /첫 번째 실패/);
  assert.deepEqual(sent, [1, 3]);
  failing = false;
  await writer.write(record);
  await writer.flush();
  assert.deepEqual(sent, [1, 3, 4]);
});
