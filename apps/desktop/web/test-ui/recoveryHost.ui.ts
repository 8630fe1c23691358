// The recovery road against the real command layer and a temporary vault: what a crash leaves
// behind (a draft, a save interrupted and overtaken, a damaged state file) and how it is settled.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { closeAll, dispatchHost, openApp, until, type FakeApp } from "./harness";

after(closeAll);

const skip = !dispatchHost && "no dispatch host (run under CTest)";

function invoke<T>(page: Page, cmd: string, args: Record<string, unknown>): Promise<T> {
  return page.evaluate(([c, a]) => (window as any).__MINDLOFT__.invoke(c, a), [cmd, args] as const) as Promise<T>;
}

function stateDatabases(state: string): string[] {
  const found: string[] = [];
  const walk = (dir: string) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name === "state.sqlite") found.push(path);
    }
  };
  walk(state);
  return found;
}

/** The vault's own state database, before any copy was set aside. */
function stateDatabase(state: string): string {
  const found = stateDatabases(state);
  assert.equal(found.length, 1, found.join(", "));
  return found[0]!;
}

function fixture() {
  const top = mkdtempSync(join(tmpdir(), "mindloft-recovery-"));
  const notes = join(top, "노트함");
  const state = join(top, "state");
  mkdirSync(notes);
  return { top, notes, state, cleanup: () => rmSync(top, { recursive: true, force: true }) };
}

async function firstRun(
  state: string,
  notes: string,
  work: (app: FakeApp, vaultId: string) => Promise<void>,
  heldBytes?: number,
) {
  const app = await openApp({}, { host: { state, pick: notes, heldBytes } });
  try {
    await app.page.locator(".welcome-pane").getByRole("button", { name: "폴더 열기" }).click();
    await until(() => app.callsOf("list_drafts").length === 1, "recovery road");
    const vaultId = (app.callsOf("state_health")[0]!.args as { vaultId: string }).vaultId;
    await work(app, vaultId);
  } finally {
    await app.close();
  }
}

test("a draft, a committed save and an overtaken save come back at the next start", { skip }, async () => {
  const { notes, state, cleanup } = fixture();
  writeFileSync(join(notes, "노트.md"), "원본\n");
  writeFileSync(join(notes, "저장됨.md"), "처음\n");
  writeFileSync(join(notes, "밖.md"), "처음\n");
  try {
    await firstRun(state, notes, async ({ page }, vaultId) => {
      const record = (draftId: string, base: unknown, content: string, pendingSave: unknown = null) => ({
        vaultId,
        record: { draftId, sequence: 1, base, content, mode: "rich", assets: [], pendingSave },
      });
      const note = await invoke<{ revision: string }>(page, "read_note", { vaultId, path: "노트.md" });
      await invoke(page, "checkpoint_draft", record("draft-note", note, "원본\n고친 줄\n"));
      // The crash came after the save reached the disk but before the interface heard of it.
      const saved = await invoke<{ revision: string }>(page, "read_note", { vaultId, path: "저장됨.md" });
      const attempt = { id: "save-1", draft: "저장한 글\n", revision: saved.revision };
      await invoke(page, "checkpoint_draft", record("draft-saved", saved, "저장한 글\n", attempt));
      await invoke(page, "mutate_note", { vaultId, requestId: "save-1", path: "저장됨.md", expectedRevision: saved.revision, content: "저장한 글\n" });
    });
    // A save of 밖.md was interrupted, and another program wrote the file before the next start.
    execFileSync("sqlite3", [
      stateDatabase(state),
      "INSERT INTO journal VALUES ('req-out','digest','밖.md','doc-out','rev-out',CAST('처음\n' AS BLOB),CAST('요청한 글\n' AS BLOB),'pending',NULL)",
    ]);
    writeFileSync(join(notes, "밖.md"), "다른 프로그램\n");

    const app = await openApp({}, { host: { state } });
    const { page } = app;
    try {
      const review = page.getByRole("alertdialog").filter({ hasText: "끝내지 못한 저장 확인" });
      await review.locator(".recovery-name", { hasText: "밖.md · 수정 · 파일이 바뀌었습니다" }).waitFor();
      assert.deepEqual(await review.locator("pre").allTextContents(), ["요청한 글\n", "다른 프로그램\n"]);
      await review.getByRole("button", { name: "밖.md 지금 파일 유지" }).click();

      // The request that lost is kept as a draft beside the crash's own drafts.
      const drafts = page.getByRole("alertdialog").filter({ hasText: "미저장 편집 내용 복구" });
      await drafts.waitFor();
      assert.deepEqual((await drafts.locator(".recovery-name").allTextContents()).sort(), ["노트.md", "밖.md", "저장됨.md"]);
      assert.equal(readFileSync(join(notes, "밖.md"), "utf8"), "다른 프로그램\n");

      // Recovering closes the dialog; the rest waits for the next start.
      await drafts.getByRole("button", { name: "저장됨.md 편집 내용 복구" }).click();
      await drafts.waitFor({ state: "detached" });
      await page.locator(".editor-pane", { hasText: "저장한 글" }).waitFor();
      assert.equal(await page.locator(".save-error-banner").count(), 0);
    } finally {
      await app.close();
    }

    const next = await openApp({}, { host: { state } });
    try {
      const { page } = next;
      const drafts = page.getByRole("alertdialog").filter({ hasText: "미저장 편집 내용 복구" });
      await drafts.waitFor();
      assert.deepEqual((await drafts.locator(".recovery-name").allTextContents()).sort(), ["노트.md", "밖.md"]);
      await drafts.getByRole("button", { name: "노트.md 편집 내용 복구" }).click();
      await drafts.waitFor({ state: "detached" });
      await page.locator(".editor-pane", { hasText: "고친 줄" }).waitFor();
      await page.locator(".save-error-banner", { hasText: "미저장 편집 내용을 복구했습니다." }).waitFor();

      const vaultId = (next.callsOf("state_health")[0]!.args as { vaultId: string }).vaultId;
      const left = await invoke<{ draftId: string; base: { relativePath: string }; content: string }[]>(page, "list_drafts", { vaultId });
      // The committed save made its draft clean, so its new record cleared itself; the unsaved
      // edits live on under a new draft id, and the old records are gone.
      const byPath = new Map(left.map((d) => [d.base.relativePath, d]));
      assert.equal(byPath.has("저장됨.md"), false);
      assert.equal(byPath.get("노트.md")?.content, "원본\n고친 줄\n");
      assert.notEqual(byPath.get("노트.md")?.draftId, "draft-note");
      assert.equal(left.some((d) => d.draftId === "draft-saved"), false);
      assert.equal(readFileSync(join(notes, "노트.md"), "utf8"), "원본\n");
    } finally {
      await next.close();
    }
  } finally {
    cleanup();
  }
});

test("a damaged state file is set aside and the folder starts afresh", { skip }, async () => {
  const { notes, state, cleanup } = fixture();
  writeFileSync(join(notes, "노트.md"), "그대로\n");
  try {
    await firstRun(state, notes, async () => {});
    const database = stateDatabase(state);
    writeFileSync(database, "g".repeat(8192));

    const app = await openApp({}, { host: { state } });
    const { page } = app;
    try {
      const dialog = page.getByRole("alertdialog").filter({ hasText: "앱 상태 파일 손상" });
      await dialog.locator("pre").waitFor();
      assert.equal(app.callsOf("pending_saves").length, 0);
      await dialog.getByRole("button", { name: "손상본을 보관하고 새 상태로 시작" }).click();
      await dialog.waitFor({ state: "detached" });
      await until(() => app.callsOf("list_drafts").length === 1, "road after the reset");
      assert.equal(app.callsOf("state_health").length, 2);
      assert.equal(await page.getByRole("alertdialog").count(), 0);
      const copies = stateDatabases(state).filter((path) => path !== database);
      assert.equal(copies.length, 1);
      assert.equal(readFileSync(copies[0]!, "utf8"), "g".repeat(8192));
      assert.equal(readFileSync(join(notes, "노트.md"), "utf8"), "그대로\n");
    } finally {
      await app.close();
    }
  } finally {
    cleanup();
  }
});

/** Keeps every text the page hands its native message handler. */
async function keepSentTexts(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const handler = (window as any).webkit.messageHandlers.invoke;
    const post = handler.postMessage;
    (window as any).sentTexts = [];
    handler.postMessage = (text: string) => ((window as any).sentTexts.push(text), post(text));
  });
  return async () => (await page.evaluate(() => (window as any).sentTexts)) as string[];
}

test("a long draft sends its base by number and its text as an edit, and is stored whole", { skip }, async () => {
  const { notes, state, cleanup } = fixture();
  // Hangul, an emoji (two UTF-16 units, four bytes) and a quote; long enough for the program to hold.
  const original = "첫 줄 \"인용\" 😀\n".repeat(4000);
  writeFileSync(join(notes, "긴 노트.md"), original);
  try {
    await firstRun(state, notes, async ({ page }, vaultId) => {
      const sentTexts = await keepSentTexts(page);
      const base = await invoke<{ content: string }>(page, "read_note", { vaultId, path: "긴 노트.md" });
      const emoji = original.indexOf("😀", 5000);
      const drafts: string[] = [
        original + "끝에 덧붙임",
        "앞에 덧붙임\n" + original,
        original.slice(0, emoji) + "🙂" + original.slice(emoji + 2),
        original.slice(0, emoji + 2) + "\\" + original.slice(emoji + 2),
        original.slice(0, 6000),
        original + "\n",
      ];
      let sequence = 0;
      for (const content of drafts) {
        sequence += 1;
        await invoke(page, "checkpoint_draft", {
          vaultId,
          record: { draftId: "long", sequence, base, content, mode: "source", assets: [], pendingSave: null },
        });
        const stored = await invoke<{ content: string; base: { content: string } }[]>(page, "list_drafts", { vaultId });
        assert.equal(stored.length, 1);
        assert.ok(stored[0]?.content === content, `draft ${sequence} differs`);
        assert.ok(stored[0]?.base.content === original, `the base of draft ${sequence} differs`);
      }
      const checkpoints = (await sentTexts()).filter((text) => text.includes('"cmd":"checkpoint_draft"'));
      assert.equal(checkpoints.length, drafts.length);
      for (const text of checkpoints) {
        assert.ok(text.startsWith('{"cmd":"checkpoint_draft","held":[[') && text.includes(',"edit":['), text.slice(0, 80));
        assert.ok(text.length < 2000, "a text went whole");
      }
    });
  } finally {
    cleanup();
  }
});

test("a base the program no longer holds is sent again whole", { skip }, async () => {
  const { notes, state, cleanup } = fixture();
  const original = "둘째 노트의 줄\n".repeat(8000);
  writeFileSync(join(notes, "가.md"), original);
  writeFileSync(join(notes, "나.md"), original.replace("둘째", "셋째"));
  try {
    // Room for one of the two texts: reading the second lets the first go.
    await firstRun(
      state,
      notes,
      async ({ page }, vaultId) => {
        const sentTexts = await keepSentTexts(page);
        const base = await invoke<{ content: string }>(page, "read_note", { vaultId, path: "가.md" });
        await invoke(page, "read_note", { vaultId, path: "나.md" });
        const content = original + "더한 줄\n";
        await invoke(page, "checkpoint_draft", {
          vaultId,
          record: { draftId: "가", sequence: 1, base, content, mode: "source", assets: [], pendingSave: null },
        });
        const stored = await invoke<{ content: string; base: { content: string } }[]>(page, "list_drafts", { vaultId });
        assert.ok(stored[0]?.content === content && stored[0]?.base.content === original, "the draft differs");
        const checkpoints = (await sentTexts()).filter((text) => text.includes('"cmd":"checkpoint_draft"'));
        assert.equal(checkpoints.length, 2);
        assert.ok(checkpoints[0]!.includes('"held":'));
        assert.ok(!checkpoints[1]!.includes('"held":') && checkpoints[1]!.includes('"edit":'));
      },
      200 * 1024,
    );
  } finally {
    cleanup();
  }
});
