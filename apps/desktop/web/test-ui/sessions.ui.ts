// Document sessions in the shell against the fake bridge: opening, checkpoints, saving.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { closeAll, CommandFailure, deferred, openApp, until, type Handler } from "./harness";

after(closeAll);

const vault = { vaultId: "a".repeat(64), name: "노트" };
const healthy = () => ({ state: "ok", quarantined: [], lostOnReset: [] });

interface Snapshot {
  vaultId: string;
  documentId: string;
  relativePath: string;
  revision: string;
  content: string;
  modifiedAt?: number;
}

/** A folder of notes the fake bridge serves: reads, saves with revision checks, drafts recorded. */
function fakeVault(files: Record<string, string>) {
  const notes = new Map<string, Snapshot>();
  let revision = 0;
  const put = (path: string, content: string): Snapshot => {
    const snapshot = { vaultId: vault.vaultId, documentId: `doc-${path}`, relativePath: path, revision: `r${++revision}`, content, modifiedAt: 1_700_000_000_000 };
    notes.set(path, snapshot);
    return snapshot;
  };
  for (const [path, content] of Object.entries(files)) put(path, content);
  const handlers: Record<string, Handler> = {
    restore_folder: () => vault,
    state_health: healthy,
    pending_saves: () => [],
    list_drafts: () => [],
    list_folder: () => [],
    checkpoint_draft: () => null,
    read_note: (args) => {
      const note = notes.get(String(args.path));
      if (!note) throw new CommandFailure("NOT_FOUND", "파일이 없습니다.");
      return note;
    },
    mutate_note: (args) => {
      const path = String(args.path);
      const current = notes.get(path);
      if ((current?.revision ?? null) !== args.expectedRevision) throw new CommandFailure("CONFLICT", "다른 곳에서 파일이 바뀌었습니다.");
      if (args.content === null) {
        notes.delete(path);
        return null;
      }
      return put(path, String(args.content));
    },
    put_image: () => null,
    read_image: () => "",
  };
  return { notes, handlers, put };
}

async function openNote(page: Page, path: string, options: Record<string, boolean> = {}) {
  await page.evaluate(([p, o]) => (window as any).mindloftSessions().openNote(p, o), [path, options] as const);
}

/** The start-up road is over: the shell is no longer busy. */
async function ready(page: Page) {
  await page.getByText("Markdown 파일을 선택하세요").waitFor();
  await page.locator('.editor-row[aria-busy="false"]').waitFor();
}

async function editorText(page: Page): Promise<string> {
  return (await page.locator(".rich-editor").textContent()) ?? "";
}

async function typeAtEnd(page: Page, text: string) {
  await page.locator(".rich-editor").click();
  await page.keyboard.press("Control+End");
  await page.keyboard.type(text);
}

describe("opening and saving", () => {
  test("a note opened by path shows in the editor and Ctrl+S saves what was typed", async () => {
    const folder = fakeVault({ "일기/메모.md": "# 메모\n\n첫 줄" });
    const app = await openApp(folder.handlers);
    const { page } = app;
    try {
      await ready(page);
      await openNote(page, "일기/메모.md");
      await page.locator(".rich-editor", { hasText: "첫 줄" }).waitFor();
      assert.equal(await page.locator(".titlebar-title").textContent(), "메모.md");
      await page.locator(".document-path", { hasText: "노트 / 일기/메모.md" }).waitFor();
      await page.locator(".status-line", { hasText: "저장됨" }).waitFor();

      await typeAtEnd(page, " 더함");
      await page.keyboard.press("Control+KeyS");
      await until(() => app.callsOf("mutate_note").length === 1, "the save");
      const save = app.callsOf("mutate_note")[0]!.args;
      assert.equal(save.path, "일기/메모.md");
      assert.equal(save.expectedRevision, "r1");
      assert.equal(save.content, "# 메모\n\n첫 줄 더함");
      await page.locator(".status-line", { hasText: "저장됨" }).waitFor();
      assert.equal(folder.notes.get("일기/메모.md")!.content, "# 메모\n\n첫 줄 더함");
      assert.match(await editorText(page), /첫 줄 더함/);
    } finally {
      await app.close();
    }
  });
});

/** Runs a method of the page's sessions controller with JSON arguments. */
async function sessions(page: Page, method: string, ...args: unknown[]): Promise<unknown> {
  return page.evaluate(([m, a]) => (window as any).mindloftSessions()[m](...(a as unknown[])), [method, args] as const);
}

/** What an editor delivers: the note's new text. */
async function deliver(page: Page, path: string, text: string) {
  await sessions(page, "editorChanged", path, text);
}

const draftCalls = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.cmd === "checkpoint_draft").map((c) => c.args.record as Record<string, any>);

describe("checkpoints", () => {
  test("one write in flight per draft, the newest waiting record wins, sequences are stamped", async () => {
    const folder = fakeVault({ "가.md": "가", "나.md": "나" });
    const gate = deferred<void>();
    let inFlight = 0;
    let most = 0;
    let fail = false;
    const app = await openApp({
      ...folder.handlers,
      checkpoint_draft: async (args) => {
        inFlight++;
        most = Math.max(most, inFlight);
        try {
          if ((args.record as any).content === "가1") await gate.promise;
          if (fail) throw new CommandFailure("IO_ERROR", "복구용 편집 기록을 저장하지 못했습니다.");
          return null;
        } finally {
          inFlight--;
        }
      },
    });
    const { page } = app;
    try {
      await ready(page);
      await openNote(page, "가.md");
      await page.locator(".rich-editor", { hasText: "가" }).waitFor();
      for (const text of ["가1", "가12", "가123"]) await deliver(page, "가.md", text);
      // Another note's draft is written while the first one waits.
      await openNote(page, "나.md");
      await page.locator(".rich-editor", { hasText: "나" }).waitFor();
      await deliver(page, "나.md", "나1");
      await until(() => draftCalls(app.calls).some((r) => r.content === "나1"), "the other draft");
      assert.equal(draftCalls(app.calls).filter((r) => r.base.relativePath === "가.md").length, 1);

      gate.resolve();
      await until(() => draftCalls(app.calls).length === 3, "the waiting record");
      const first = draftCalls(app.calls).filter((r) => r.base.relativePath === "가.md");
      assert.deepEqual(first.map((r) => [r.content, r.sequence]), [["가1", 1], ["가123", 3]]);
      assert.equal(first[0]!.draftId, first[1]!.draftId);
      assert.deepEqual(Object.keys(first[1]!), ["draftId", "sequence", "base", "content", "mode", "assets", "pendingSave"]);
      assert.equal(first[1]!.mode, "rich");
      assert.equal(first[1]!.pendingSave, null);
      assert.equal(most, 2, "one write per draft, two drafts at once");

      // A failed write shows on the note until the next write succeeds.
      fail = true;
      await deliver(page, "나.md", "나12");
      await page.getByText("복구용 임시 저장 실패: 복구용 편집 기록을 저장하지 못했습니다. 앱을 닫기 전에 원본 저장 또는 복사를 해 주세요.").waitFor();
      fail = false;
      await deliver(page, "나.md", "나123");
      await page.locator(".draft-error-banner").waitFor({ state: "detached" });
    } finally {
      await app.close();
    }
  });
});

const png = [137, 80, 78, 71, 13, 10, 26, 10, 0, 0, 0, 13, 73, 72, 68, 82];

async function addImage(page: Page, path: string): Promise<string> {
  return page.evaluate(
    async ([p, bytes]) => {
      const data = new Uint8Array(bytes);
      const entry = await (window as any).mindloftSessions()
        .imageStore(p)
        .add({ name: "그림.png", size: data.length, arrayBuffer: async () => data.slice().buffer });
      return entry.path as string;
    },
    [path, png] as const,
  );
}

describe("saving", () => {
  test("checkpoint with the pending save, then the unsaved images still named, then the note", async () => {
    const folder = fakeVault({ "그림.md": "본문" });
    const app = await openApp(folder.handlers);
    const { page } = app;
    try {
      await ready(page);
      await openNote(page, "그림.md");
      await page.locator(".rich-editor", { hasText: "본문" }).waitFor();
      const named = await addImage(page, "그림.md");
      const dropped = await addImage(page, "그림.md");
      const text = `본문\n\n![](${named})`;
      await deliver(page, "그림.md", text);
      await until(() => draftCalls(app.calls).length === 1, "the edit's checkpoint");
      assert.deepEqual(draftCalls(app.calls)[0]!.assets.map((a: any) => a.path), [named]);
      assert.deepEqual(draftCalls(app.calls)[0]!.assets[0].bytes, png);
      assert.equal(app.callsOf("put_image").length, 0, "images wait for the save");

      const start = app.calls.length;
      await sessions(page, "save", "그림.md", true);
      const order = app.calls.slice(start).filter((c) => ["checkpoint_draft", "put_image", "mutate_note"].includes(c.cmd));
      assert.deepEqual(order.map((c) => c.cmd), ["checkpoint_draft", "put_image", "mutate_note", "checkpoint_draft"]);
      const marked = order[0]!.args.record as any;
      const request = order[2]!.args;
      assert.deepEqual(marked.pendingSave, { id: request.requestId, draft: text, revision: "r1" });
      assert.deepEqual(order[1]!.args, { vaultId: vault.vaultId, document: "그림.md", path: named, bytes: Buffer.from(png).toString("base64") });
      assert.deepEqual(
        { path: request.path, expectedRevision: request.expectedRevision, content: request.content },
        { path: "그림.md", expectedRevision: "r1", content: text },
      );
      const cleared = order[3]!.args.record as any;
      assert.deepEqual([cleared.pendingSave, cleared.base.revision, cleared.content, cleared.assets], [null, "r2", text, []]);
      assert.ok(!app.callsOf("put_image").some((c) => c.args.path === dropped));
      await page.locator(".status-line", { hasText: "저장됨" }).waitFor();
    } finally {
      await app.close();
    }
  });

  test("a failed save blocks the note; saving again without edits repeats the request id", async () => {
    const folder = fakeVault({ "실패.md": "처음" });
    const failures = [new CommandFailure("IO_ERROR", "디스크에 쓰지 못했습니다.")];
    const held = deferred<void>();
    let hold = false;
    const app = await openApp({
      ...folder.handlers,
      mutate_note: async (args, context) => {
        if (hold) await held.promise;
        const failure = failures.shift();
        if (failure) throw failure;
        return folder.handlers.mutate_note!(args, context);
      },
    });
    const { page } = app;
    try {
      await ready(page);
      await openNote(page, "실패.md");
      await page.locator(".rich-editor", { hasText: "처음" }).waitFor();
      await deliver(page, "실패.md", "둘째");
      await page.keyboard.press("Control+KeyS");
      const banner = page.locator(".save-error-banner");
      await banner.getByText("디스크에 쓰지 못했습니다. 편집한 내용은 유지됩니다.").waitFor();
      await page.locator(".status-line", { hasText: "저장 중지 · 확인 필요" }).waitFor();

      await banner.getByRole("button", { name: "다시 저장" }).click();
      await page.locator(".status-line", { hasText: "저장됨" }).waitFor();
      const [failed, retried] = app.callsOf("mutate_note").map((c) => c.args);
      assert.equal(retried!.requestId, failed!.requestId);
      assert.equal(await banner.count(), 0);

      // Typing during a save: the save writes the text of its start and the note stays dirty.
      hold = true;
      await deliver(page, "실패.md", "셋째");
      await page.keyboard.press("Control+KeyS");
      await until(() => app.callsOf("mutate_note").length === 3, "the third save");
      await page.locator(".status-line", { hasText: "저장 중…" }).waitFor();
      await deliver(page, "실패.md", "넷째");
      held.resolve();
      await page.locator(".status-line", { hasText: "미저장 변경" }).waitFor();
      assert.equal(app.callsOf("mutate_note")[2]!.args.content, "셋째");
      assert.notEqual(app.callsOf("mutate_note")[2]!.args.requestId, failed!.requestId);
      assert.equal(folder.notes.get("실패.md")!.content, "셋째");

      // A conflict can only be reread.
      folder.put("실패.md", "디스크에서 바뀜");
      await page.keyboard.press("Control+KeyS");
      await banner.getByText("다른 곳에서 파일이 바뀌었습니다. 편집한 내용은 유지됩니다.").waitFor();
      assert.ok(await banner.getByRole("button", { name: "다시 저장" }).isDisabled());
      const saves = app.callsOf("mutate_note").length;
      await page.keyboard.press("Control+KeyS");
      await banner.getByRole("button", { name: "디스크 파일 다시 읽기" }).click();
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("지금 편집한 내용은 사라지고 디스크에 저장된 내용으로 바뀝니다. 필요한 내용은 먼저 복사해 두세요.").waitFor();
      await dialog.getByRole("button", { name: "다시 읽기" }).click();
      await page.locator(".rich-editor", { hasText: "디스크에서 바뀜" }).waitFor();
      await page.locator(".status-line", { hasText: "저장됨" }).waitFor();
      assert.equal(app.callsOf("mutate_note").length, saves, "a conflicted note is never saved over");
      assert.equal(await banner.count(), 0);
    } finally {
      await app.close();
    }
  });
});

describe("automatic saving", () => {
  test("5 s after the last change, not while a dialog or a composition is open, never for a blocked note, only while switched on", async () => {
    const folder = fakeVault({ "자동.md": "처음" });
    let failNext = false;
    const app = await openApp(
      {
        ...folder.handlers,
        mutate_note: (args, context) => {
          if (failNext) {
            failNext = false;
            throw new CommandFailure("IO_ERROR", "쓰지 못했습니다.");
          }
          return folder.handlers.mutate_note!(args, context);
        },
      },
      { storage: { "mindloft.auto-save": "true" }, clock: true },
    );
    const { page } = app;
    const saves = () => app.callsOf("mutate_note").length;
    // A save the fake clock started would have reached the bridge by then.
    const settle = () => new Promise((r) => setTimeout(r, 300));
    try {
      await ready(page);
      await openNote(page, "자동.md");
      await page.locator(".rich-editor", { hasText: "처음" }).waitFor();
      // From here on the page's time moves only when the test moves it.
      await page.clock.pauseAt(Date.now() + 1_000);

      await deliver(page, "자동.md", "하나");
      await page.clock.runFor(3_000);
      await deliver(page, "자동.md", "하나 둘");
      await page.clock.runFor(4_900);
      await settle();
      assert.equal(saves(), 0, "a new change restarts the timer");
      await page.clock.runFor(200);
      await until(() => saves() === 1, "the automatic save");
      assert.equal(app.callsOf("mutate_note")[0]!.args.content, "하나 둘");

      // A dialog keeps it waiting.
      await sessions(page, "newNote");
      await page.getByRole("alertdialog").getByText("새 메모").waitFor();
      await deliver(page, "자동.md", "셋");
      await page.clock.runFor(6_000);
      await settle();
      assert.equal(saves(), 1);
      // (Closed through the controller: the dialog's motion never settles under the fake clock.)
      await sessions(page, "closeNewNote");
      await page.clock.runFor(5_100);
      await until(() => saves() === 2, "the save after the dialog");

      // A failed save blocks the note: automatic saving leaves it alone.
      failNext = true;
      await deliver(page, "자동.md", "넷");
      await page.clock.runFor(5_100);
      await until(() => saves() === 3, "the failing save");
      await page.locator(".save-error-banner").waitFor();
      await deliver(page, "자동.md", "다섯");
      await page.clock.runFor(10_000);
      await settle();
      assert.equal(saves(), 3);

      // Switched off elsewhere in the page: nothing is saved.
      await sessions(page, "save", "자동.md", true);
      await until(() => saves() === 4, "the saving again");

      // Not while a composition is open; its end starts the timer again.
      await page.evaluate(() => (document.querySelector(".rich-editor") as HTMLElement).focus());
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Input.imeSetComposition", { text: "ㅎ", selectionStart: 1, selectionEnd: 1 });
      await page.waitForFunction(() => (window as any).mindloftSessions().state.composing === true);
      await deliver(page, "자동.md", "넷 조합");
      await page.clock.runFor(10_000);
      await settle();
      assert.equal(saves(), 4);
      await cdp.send("Input.insertText", { text: "한" });
      await page.clock.runFor(100);
      await page.waitForFunction(() => (window as any).mindloftSessions().state.composing === false);
      await page.clock.runFor(5_100);
      await until(() => saves() === 5, "the save after the composition");
      await page.evaluate(() => {
        localStorage.setItem("mindloft.auto-save", "false");
        window.dispatchEvent(new StorageEvent("storage", { key: "mindloft.auto-save" }));
      });
      await deliver(page, "자동.md", "여섯");
      await page.clock.runFor(10_000);
      await settle();
      assert.equal(saves(), 5);
    } finally {
      await app.close();
    }
  });
});

describe("waiting for input and saves", () => {
  test("Ctrl+S during a Korean composition saves right after it ends, with the composed text", async () => {
    const folder = fakeVault({ "조합.md": "한글" });
    const app = await openApp(folder.handlers);
    const { page } = app;
    try {
      await ready(page);
      await openNote(page, "조합.md");
      await page.locator(".rich-editor", { hasText: "한글" }).waitFor();
      await page.locator(".rich-editor").click();
      await page.keyboard.press("Control+End");
      const cdp = await page.context().newCDPSession(page);
      await cdp.send("Input.imeSetComposition", { text: "ㅁ", selectionStart: 1, selectionEnd: 1 });
      await cdp.send("Input.imeSetComposition", { text: "머", selectionStart: 1, selectionEnd: 1 });
      await until(() => true, "");
      await page.waitForFunction(() => (window as any).mindloftSessions().state.composing === true);
      await page.keyboard.press("Control+KeyS");
      await cdp.send("Input.imeSetComposition", { text: "멋", selectionStart: 1, selectionEnd: 1 });
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(app.callsOf("mutate_note").length, 0, "nothing is saved while composing");
      await cdp.send("Input.insertText", { text: "멋" });
      await until(() => app.callsOf("mutate_note").length === 1, "the deferred save");
      assert.equal(app.callsOf("mutate_note")[0]!.args.content, "한글멋");
      await page.locator(".status-line", { hasText: "저장됨" }).waitFor();
    } finally {
      await app.close();
    }
  });

  test("run when idle waits for a save in flight, the latest request only, and gives up after 2 s", async () => {
    const folder = fakeVault({ "대기.md": "내용" });
    const held = deferred<void>();
    const app = await openApp({
      ...folder.handlers,
      mutate_note: async (args, context) => {
        if (args.content !== null) await held.promise;
        return folder.handlers.mutate_note!(args, context);
      },
    });
    const { page } = app;
    try {
      await ready(page);
      await openNote(page, "대기.md");
      await page.locator(".rich-editor", { hasText: "내용" }).waitFor();
      await deliver(page, "대기.md", "바뀐 내용");
      await page.keyboard.press("Control+KeyS");
      await until(() => app.callsOf("mutate_note").length === 1, "the held save");

      // Deleting waits for saves; at the deadline it is dropped with a message.
      const started = Date.now();
      await page.getByRole("button", { name: "Markdown 파일 삭제" }).click();
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("저장이 아직 진행 중입니다. 잠시 후 다시 시도하세요.").waitFor();
      assert.ok(Date.now() - started >= 1_900, "not before the deadline");
      assert.equal(await page.getByText("파일을 삭제할까요?").count(), 0);
      await dialog.getByRole("button", { name: "확인" }).click();

      // Opening a file from the sidebar does not wait for saves; of two waiting requests only the latest runs.
      const ran = await page.evaluate(async () => {
        const s = (window as any).mindloftSessions();
        const out: string[] = [];
        const first = s.runWhenIdle(() => out.push("첫째"));
        const second = s.runWhenIdle(() => out.push("둘째"), { duringSave: true });
        return [await first, await second, out];
      });
      assert.deepEqual(ran, [false, true, ["둘째"]]);

      const superseded = page.evaluate(() => {
        const s = (window as any).mindloftSessions();
        const out: string[] = [];
        const first = s.runWhenIdle(() => out.push("첫째"));
        const second = s.runWhenIdle(() => out.push("둘째"));
        return Promise.all([first, second]).then((done: boolean[]) => [...done, out]);
      });
      await new Promise((r) => setTimeout(r, 100));
      held.resolve();
      assert.deepEqual(await superseded, [false, true, ["둘째"]]);

      // With the save done, the delete request opens its dialog, and deleting closes the note.
      await page.locator(".status-line", { hasText: "저장됨" }).waitFor();
      await page.getByRole("button", { name: "Markdown 파일 삭제" }).click();
      await dialog.getByText("삭제한 파일은 앱에서 되돌릴 수 없습니다.", { exact: true }).waitFor();
      await dialog.getByText("대기.md").waitFor();
      await dialog.getByRole("button", { name: "삭제" }).click();
      await page.getByText("Markdown 파일을 선택하세요").waitFor();
      const removal = app.callsOf("mutate_note").at(-1)!.args;
      assert.deepEqual([removal.path, removal.expectedRevision, removal.content], ["대기.md", "r2", null]);
      assert.notEqual(removal.requestId, app.callsOf("mutate_note")[0]!.args.requestId);
      assert.equal(folder.notes.has("대기.md"), false);
      assert.equal(draftCalls(app.calls).at(-1)!.content, "바뀐 내용", "the deleted note's draft record is cleared");
    } finally {
      await app.close();
    }
  });
});

describe("opening notes", () => {
  test("a late answer of a superseded load is dropped; a dirty note is only switched to", async () => {
    const folder = fakeVault({ "느림.md": "느린 메모", "빠름.md": "빠른 메모" });
    const slow = deferred<void>();
    let slowGate = slow;
    let holdSlow = true;
    const app = await openApp({
      ...folder.handlers,
      read_note: async (args, context) => {
        if (args.path === "느림.md" && holdSlow) await slowGate.promise;
        return folder.handlers.read_note!(args, context);
      },
    });
    const { page } = app;
    try {
      await ready(page);
      const late = openNote(page, "느림.md");
      await until(() => app.callsOf("read_note").length === 1, "the slow read");
      await openNote(page, "빠름.md");
      await page.locator(".rich-editor", { hasText: "빠른 메모" }).waitFor();
      slow.resolve();
      await late;
      assert.equal(await page.locator(".titlebar-title").textContent(), "빠름.md");
      assert.match(await editorText(page), /빠른 메모/);

      holdSlow = false;
      await deliver(page, "빠름.md", "빠른 메모 고침");
      await openNote(page, "느림.md");
      await page.locator(".rich-editor", { hasText: "느린 메모" }).waitFor();
      folder.put("빠름.md", "디스크에서 바뀐 메모");
      const reads = app.callsOf("read_note").length;
      await openNote(page, "빠름.md");
      await page.locator(".rich-editor", { hasText: "빠른 메모 고침" }).waitFor();
      assert.equal(app.callsOf("read_note").length, reads, "nothing is reread");
      await page.locator(".status-line", { hasText: "미저장 변경" }).waitFor();

      // The window regaining focus replaces only a clean note that changed on disk.
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.locator(".editor-row").evaluate(() => new Promise((r) => setTimeout(r, 200)));
      assert.match(await editorText(page), /빠른 메모 고침/);
      await openNote(page, "느림.md");
      await page.locator(".rich-editor", { hasText: "느린 메모" }).waitFor();
      folder.put("느림.md", "느린 메모 새 판");
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await page.locator(".rich-editor", { hasText: "느린 메모 새 판" }).waitFor();

      // Rereading stops when the note is typed into while the file is read.
      holdSlow = true;
      const held = deferred<void>();
      slowGate = held;
      const readsBefore = app.callsOf("read_note").length;
      const reread = openNote(page, "느림.md", { force: true, keepFolder: true });
      await until(() => app.callsOf("read_note").length === readsBefore + 1, "the forced read");
      await deliver(page, "느림.md", "읽는 동안 고침");
      held.resolve();
      await reread;
      await page.getByRole("alertdialog").getByText("파일을 읽는 동안 추가로 입력한 내용이 있어 다시 읽기를 중지했습니다.").waitFor();
      assert.match(await editorText(page), /느린 메모 새 판/, "the editor is not replaced");
      assert.equal((await sessions(page, "session", "느림.md") as any).draft, "읽는 동안 고침");
    } finally {
      await app.close();
    }
  });
});

describe("new note", () => {
  test("the dialog refuses a bad name and creates the note in the selected folder", async () => {
    const folder = fakeVault({});
    const app = await openApp(folder.handlers);
    const { page } = app;
    try {
      await ready(page);
      await sessions(page, "selectFolder", "일기");
      await page.keyboard.press("Control+KeyN");
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("노트 / 일기").waitFor();
      const name = dialog.getByRole("textbox", { name: "새 파일 이름" });
      assert.equal(await name.inputValue(), "새 메모.md");
      const typeName = async (text: string) => {
        await name.click();
        await page.keyboard.press("Control+A");
        await page.keyboard.type(text);
      };
      for (const bad of ["메모", ".md", "a/b.md"]) {
        await typeName(bad);
        await dialog.getByRole("button", { name: "만들기" }).click();
        await dialog.getByText("파일 이름은 .md로 끝나야 하며 경로 문자를 포함할 수 없습니다.").waitFor();
      }
      assert.equal(app.callsOf("mutate_note").length, 0);
      await typeName("메모.MARKDOWN");
      await name.press("Enter");
      await page.locator(".titlebar-title", { hasText: "메모.MARKDOWN" }).waitFor();
      const created = app.callsOf("mutate_note")[0]!.args;
      assert.deepEqual([created.path, created.expectedRevision, created.content], ["일기/메모.MARKDOWN", null, ""]);
      assert.equal(await dialog.count(), 0);

      // Deleting a note with unsaved edits says that they go too; cancelling keeps everything.
      await deliver(page, "일기/메모.MARKDOWN", "아직 저장 안 함");
      await page.getByRole("button", { name: "Markdown 파일 삭제" }).click();
      await dialog
        .getByText("삭제한 파일은 앱에서 되돌릴 수 없습니다. 저장하지 않은 내용도 함께 사라집니다.", { exact: true })
        .waitFor();
      await dialog.getByRole("button", { name: "취소" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(app.callsOf("mutate_note").length, 1);
      await page.locator(".status-line", { hasText: "미저장 변경" }).waitFor();
    } finally {
      await app.close();
    }
  });
});

describe("close guard", () => {
  test("저장 with one failing note keeps the window open; 저장 안 함 clears the drafts and closes", async () => {
    const folder = fakeVault({ "좋음.md": "좋음", "나쁨.md": "나쁨" });
    const app = await openApp({
      ...folder.handlers,
      shell_close_window: () => null,
      mutate_note: (args, context) => {
        if (args.path === "나쁨.md") throw new CommandFailure("IO_ERROR", "쓰지 못했습니다.");
        return folder.handlers.mutate_note!(args, context);
      },
    });
    const { page } = app;
    const requestClose = () => page.evaluate(() => (window as any).__MINDLOFT__.closeRequested());
    try {
      await ready(page);
      // Nothing unsaved: the window closes at once.
      await requestClose();
      await until(() => app.callsOf("shell_close_window").length === 1, "an unguarded close");

      await openNote(page, "좋음.md");
      await page.locator(".rich-editor", { hasText: "좋음" }).waitFor();
      await deliver(page, "좋음.md", "좋음 고침");
      await openNote(page, "나쁨.md");
      await page.locator(".rich-editor", { hasText: "나쁨" }).waitFor();
      await deliver(page, "나쁨.md", "나쁨 고침");
      await requestClose();
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("닫기 전에 저장할까요? 저장하지 못한 파일이 있으면 창을 닫지 않습니다.").waitFor();
      await dialog.getByRole("button", { name: "저장", exact: true }).click();
      await dialog.getByText("저장하지 못한 파일을 먼저 확인하세요.").waitFor();
      assert.equal(app.callsOf("shell_close_window").length, 1, "the window stays open");
      assert.equal(folder.notes.get("좋음.md")!.content, "좋음 고침");

      const before = app.calls.length;
      await dialog.getByRole("button", { name: "저장 안 함" }).click();
      await until(() => app.callsOf("shell_close_window").length === 2, "the confirmed close");
      const cleared = draftCalls(app.calls.slice(before));
      assert.ok(cleared.some((r) => r.base.relativePath === "나쁨.md" && r.content === "나쁨" && r.pendingSave === null));
      // Once confirmed, a second request does not ask again.
      await requestClose();
      await until(() => app.callsOf("shell_close_window").length === 3, "closing after confirmation");
    } finally {
      await app.close();
    }
  });
});

describe("editor and outline", () => {
  test("a note of 5,242,880 bytes opens in the source editor and saves from it; the outline follows the draft", async () => {
    const head = "# 큰 글\n";
    const line = "가나다라마바사아자차카타파하 0123456789\n";
    const room = 5_242_880 - Buffer.byteLength(head);
    const body = line.repeat(Math.floor(room / Buffer.byteLength(line)));
    const big = head + body + "x".repeat(room - Buffer.byteLength(body));
    assert.equal(Buffer.byteLength(big), 5_242_880);
    const folder = fakeVault({ "큰.md": big, "작은.md": "# 첫째\n\n본문\n\n## 둘째\n" });
    const app = await openApp(folder.handlers);
    const { page } = app;
    try {
      await ready(page);
      await openNote(page, "작은.md");
      await page.locator(".rich-editor", { hasText: "본문" }).waitFor();
      await page.keyboard.press("Control+Alt+KeyO");
      const outline = page.getByRole("complementary", { name: "문서 목차" });
      await outline.getByRole("button", { name: "둘째" }).waitFor();
      await deliver(page, "작은.md", "# 첫째\n\n## 셋째\n");
      await outline.getByRole("button", { name: "셋째" }).waitFor();
      await outline.getByRole("button", { name: "목차 닫기" }).click();
      await outline.waitFor({ state: "detached" });
      await page.getByRole("button", { name: "목차 토글" }).click();
      await outline.waitFor();

      await openNote(page, "큰.md");
      await page.locator(".large-source-editor .cm-content").waitFor();
      assert.equal(await page.locator(".rich-editor").count(), 0);
      await outline.getByRole("button", { name: "큰 글" }).waitFor();
      await page.locator(".large-source-editor .cm-content").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type("끝");
      await page.keyboard.press("Control+KeyS");
      await until(() => app.callsOf("mutate_note").length === 1, "the save", 20_000);
      const saved = app.callsOf("mutate_note")[0]!.args.content as string;
      assert.equal(saved, big + "끝");
      const record = draftCalls(app.calls).find((r) => r.pendingSave !== null)!;
      assert.equal(record.mode, "source");
      await page.locator(".status-line", { hasText: "저장됨" }).waitFor({ timeout: 20_000 });
    } finally {
      await app.close();
    }
  });
});

describe("switching folders", () => {
  test("unsaved notes ask first: 저장 with a failure stays, 저장 안 함 clears the drafts and leaves the notes behind", async () => {
    const folder = fakeVault({ "남김.md": "남김" });
    const other = { vaultId: "b".repeat(64), name: "다른 폴더" };
    const app = await openApp({
      ...folder.handlers,
      open_folder: () => other,
      mutate_note: () => {
        throw new CommandFailure("IO_ERROR", "쓰지 못했습니다.");
      },
    });
    const { page } = app;
    try {
      await ready(page);
      await openNote(page, "남김.md");
      await page.locator(".rich-editor", { hasText: "남김" }).waitFor();
      await deliver(page, "남김.md", "남김 고침");
      await page.keyboard.press("Control+KeyO");
      const dialog = page.getByRole("alertdialog");
      await dialog.getByRole("button", { name: "계속" }).click();
      await dialog.getByText("다른 폴더를 열기 전에 저장할까요?").waitFor();
      await dialog.getByRole("button", { name: "저장", exact: true }).click();
      await dialog.getByText("저장하지 못한 파일을 먼저 확인하세요.").waitFor();
      assert.equal(app.callsOf("open_folder").length, 0);

      await dialog.getByRole("button", { name: "저장 안 함" }).click();
      await page.locator(".titlebar-title", { hasText: "다른 폴더" }).waitFor();
      await page.getByText("Markdown 파일을 선택하세요").waitFor();
      const last = draftCalls(app.calls).at(-1)!;
      assert.deepEqual([last.base.relativePath, last.content, last.pendingSave], ["남김.md", "남김", null]);
      assert.equal(await page.evaluate(() => (window as any).mindloftSessions().state.sessions.size), 0);
    } finally {
      await app.close();
    }
  });
});
