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
  await page.evaluate(([p, o]) => (window as any).__mindloftTest.sessions.openNote(p, o), [path, options] as const);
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
      await page.getByText("Markdown 파일을 선택하세요").waitFor();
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
