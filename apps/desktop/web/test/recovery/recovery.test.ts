import { describe, test } from "node:test";
import assert from "node:assert/strict";
import type { DocumentSnapshot } from "../../src/api/commands";
import {
  conflictError,
  currentPreview,
  currentStateText,
  currentUnreadable,
  firstCharacters,
  pendingKindText,
  recoveredError,
  recoveredSession,
  requestedPreview,
  type DraftRecord,
  type PendingSave,
} from "../../src/recovery/records";
import { recoverDraft, settleBase, type RecoveryClient, type SessionsForRecovery } from "../../src/recovery/recover";
import { SessionImageStore } from "../../src/editor/imageStore";

const snapshot = (content: string, revision = "r1", documentId = "d1"): DocumentSnapshot => ({
  vaultId: "v",
  documentId,
  relativePath: "폴더/노트.md",
  revision,
  content,
});

const record = (content: string, extra: Partial<DraftRecord> = {}): DraftRecord => ({
  draftId: "draft-1",
  sequence: 7,
  base: snapshot("원본"),
  content,
  mode: "rich",
  assets: [],
  pendingSave: null,
  ...extra,
});

const pending = (extra: Partial<PendingSave>): PendingSave => ({
  request: "q",
  relativePath: "a.md",
  documentId: "d",
  kind: "update",
  before: "b",
  requested: "요청",
  current: "지금",
  currentState: "changed",
  ...extra,
});

describe("pending save texts", () => {
  test("kind and state", () => {
    assert.deepEqual(["delete", "create", "update", "rename"].map(pendingKindText), ["삭제", "새 노트", "수정", "수정"]);
    const states: [string, string, boolean][] = [
      ["missing", "파일이 사라졌습니다", false],
      ["unreadable:TOO_LARGE", "파일을 읽을 수 없습니다 (TOO_LARGE)", true],
      ["changed", "파일이 바뀌었습니다", false],
    ];
    for (const [state, text, unreadable] of states) {
      assert.equal(currentStateText({ currentState: state }), text);
      assert.equal(currentUnreadable({ currentState: state }), unreadable);
    }
  });

  test("previews stand in for absent texts and stop at 400 characters", () => {
    const deleted = pending({ kind: "delete", requested: null, current: null, currentState: "unreadable:INVALID_ENCODING" });
    assert.equal(requestedPreview(deleted), "(삭제)");
    assert.equal(currentPreview(deleted), "(파일을 읽을 수 없습니다 (INVALID_ENCODING))");
    const long = pending({ requested: "가".repeat(401), current: "😀".repeat(401) });
    assert.equal(requestedPreview(long), "가".repeat(400));
    assert.equal(currentPreview(long), "😀".repeat(400));
  });

  test("a cut never splits a surrogate pair", () => {
    assert.equal(firstCharacters("a😀b", 2), "a😀");
    assert.equal(firstCharacters("ab", 5), "ab");
  });
});

describe("the session a draft comes back as", () => {
  const cases: [string, string, DocumentSnapshot, boolean, { blocked: boolean; error: string }][] = [
    ["edits already on disk", "편집", snapshot("편집", "r2"), false, { blocked: false, error: "" }],
    ["edits not saved", "편집", snapshot("원본"), false, { blocked: true, error: recoveredError }],
    ["file moved on", "편집", snapshot("원본"), true, { blocked: true, error: conflictError }],
    // Equal text wins over a failed check: nothing is left to save.
    ["equal text despite a conflict", "원본", snapshot("원본"), true, { blocked: false, error: "" }],
  ];
  for (const [name, content, base, conflict, expected] of cases) {
    test(name, () => {
      const session = recoveredSession(record(content), base, conflict, undefined);
      assert.deepEqual({ blocked: session.blocked, error: session.error }, expected);
      assert.equal(session.draft, content);
      assert.equal(session.base, base);
      assert.equal(session.path, "폴더/노트.md");
    });
  }

  test("generation follows the path's old session and the mode the content's size", () => {
    assert.equal(recoveredSession(record("x"), snapshot("x"), false, undefined).generation, 1);
    assert.equal(recoveredSession(record("x"), snapshot("x"), false, 4).generation, 5);
    const big = "가".repeat(5_242_880 / 3 + 1);
    assert.equal(recoveredSession(record(big), snapshot(""), false, undefined).mode, "source");
    assert.equal(recoveredSession(record("가"), snapshot(""), false, undefined).mode, "rich");
  });
});

const png = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0];

type Answer<T> = T | Error;
function client(answers: { saved?: Answer<DocumentSnapshot | null>; disk: Answer<DocumentSnapshot> }, log: string[] = []) {
  const give = async <T>(a: Answer<T>): Promise<T> => {
    if (a instanceof Error) throw a;
    return a;
  };
  const c: RecoveryClient = {
    savedAttempt: async (_v, path, attempt) => {
      log.push(`saved_attempt ${path} ${attempt.id}`);
      return give(answers.saved ?? null);
    },
    read: async (_v, path) => {
      log.push(`read ${path}`);
      return give(answers.disk);
    },
    discardDraft: async (_v, id, sequence) => {
      log.push(`discard ${id} ${sequence}`);
      return null;
    },
    readImage: async (_v, document, path) => {
      log.push(`read_image ${document} ${path}`);
      if (path === "assets/gone.png") throw new Error("NOT_FOUND");
      return Uint8Array.from(png);
    },
  };
  return c;
}

describe("settling the base of a draft", () => {
  const attempt = { id: "save-1", draft: "편집", revision: "r1" };
  const cases: [string, Partial<DraftRecord>, Parameters<typeof client>[0], { revision: string; conflict: boolean }][] = [
    ["unchanged file", {}, { disk: snapshot("원본") }, { revision: "r1", conflict: false }],
    ["edits reached the disk", {}, { disk: snapshot("편집", "r9") }, { revision: "r9", conflict: false }],
    ["file changed outside", {}, { disk: snapshot("남의 글", "r9") }, { revision: "r1", conflict: true }],
    ["same text under another document id", {}, { disk: snapshot("편집", "r9", "d2") }, { revision: "r1", conflict: true }],
    ["file deleted", {}, { disk: new Error("NOT_FOUND") }, { revision: "r1", conflict: true }],
    // The committed save is the base, so typing after it counts against it, not the older base.
    [
      "committed pending save",
      { pendingSave: attempt },
      { saved: snapshot("편집", "r5"), disk: snapshot("편집", "r5") },
      { revision: "r5", conflict: false },
    ],
    [
      "committed pending save, more typed after it",
      { pendingSave: attempt, content: "편집 더" },
      { saved: snapshot("편집", "r5"), disk: snapshot("편집", "r5") },
      { revision: "r5", conflict: false },
    ],
    [
      "pending save never committed",
      { pendingSave: attempt },
      { saved: null, disk: snapshot("원본") },
      { revision: "r1", conflict: false },
    ],
    [
      "save check failed",
      { pendingSave: attempt },
      { saved: new Error("IDEMPOTENCY_MISMATCH"), disk: snapshot("원본") },
      { revision: "r1", conflict: true },
    ],
  ];
  for (const [name, extra, answers, expected] of cases) {
    test(name, async () => {
      const r = record(extra.content ?? "편집", extra);
      const { base, conflict } = await settleBase(client(answers), r);
      assert.deepEqual({ revision: base.revision, conflict }, expected);
    });
  }
});

describe("recovering a draft", () => {
  function sessions(log: string[], flushes = true) {
    const store = new SessionImageStore();
    const s: SessionsForRecovery & { store: SessionImageStore; adopted: unknown[] } = {
      store,
      adopted: [],
      inputBusy: () => false,
      flush: async () => flushes,
      isDirty: () => false,
      generationOf: () => 2,
      imageStore: () => store,
      adoptSession: async (session, afterCheckpoint) => {
        log.push("checkpoint");
        if (!(await afterCheckpoint())) return false;
        log.push("install");
        s.adopted.push(session);
        return true;
      },
    };
    return s;
  }

  test("the new checkpoint is written before the old record is discarded, images come back unsaved", async () => {
    const log: string[] = [];
    const s = sessions(log);
    s.store.add({ name: "old", size: png.length, arrayBuffer: async () => Uint8Array.from(png).buffer }, "assets/kept.png");
    await new Promise((r) => setTimeout(r, 0));
    const r = record("편집 ![](assets/new.png)", {
      assets: [
        { path: "assets/new.png", bytes: png },
        { path: "assets/kept.png", bytes: png },
      ],
    });
    assert.equal(await recoverDraft(client({ disk: snapshot("원본") }, log), s, r), "recovered");
    assert.deepEqual(log, ["read 폴더/노트.md", "checkpoint", "discard draft-1 7", "install"]);
    assert.equal(s.store.get("assets/new.png")?.persisted, false);
    assert.equal(s.store.get("assets/kept.png")?.persisted, true);
    assert.deepEqual(s.store.get("assets/new.png")?.bytes, Uint8Array.from(png));
    assert.equal((s.adopted[0] as { generation: number }).generation, 3);
  });

  test("the vault's images the recovered text names are read for the editor, once each", async () => {
    const log: string[] = [];
    const s = sessions(log);
    const text = "![](assets/new.png) ![](assets/disk.png) ![](assets/gone.png) ![](https://x.test/a.png) ![](/abs.png) ![](assets/disk.png)";
    const r = record(text, { assets: [{ path: "assets/new.png", bytes: png }] });
    assert.equal(await recoverDraft(client({ disk: snapshot("원본") }, log), s, r), "recovered");
    await new Promise((done) => setTimeout(done, 10));
    assert.deepEqual(log.filter((l) => l.startsWith("read_image")), ["read_image 폴더/노트.md assets/disk.png", "read_image 폴더/노트.md assets/gone.png"]);
    assert.equal(s.store.get("assets/disk.png")?.persisted, true);
    assert.equal(s.store.get("assets/new.png")?.persisted, false);
    assert.equal(s.store.get("assets/gone.png"), undefined);
  });

  test("a refused editor flush after the discard leaves the session uninstalled", async () => {
    const log: string[] = [];
    assert.equal(await recoverDraft(client({ disk: snapshot("원본") }, log), sessions(log, false), record("편집")), "stopped");
    assert.deepEqual(log, ["read 폴더/노트.md", "checkpoint", "discard draft-1 7"]);
  });
});
