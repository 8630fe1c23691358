// Saving through the real command layer (the test-only dispatch host) into a temporary folder.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { closeAll, dispatchHost, openApp, until as untilWithin } from "./harness";

// Busy CI machines answer slowly; a wait fails only when something never happens.
const until = (check: () => boolean, what: string, timeoutMs = 15_000) => untilWithin(check, what, timeoutMs);

after(closeAll);

test("a note typed into and saved with Ctrl+S holds the exact text on disk", { skip: !dispatchHost && "no dispatch host (run under CTest)" }, async () => {
  const top = mkdtempSync(join(tmpdir(), "mindloft-save-"));
  const notes = join(top, "메모함");
  const state = join(top, "state");
  mkdirSync(join(notes, "일기"), { recursive: true });
  const file = join(notes, "일기", "오늘.md");
  writeFileSync(file, "# 오늘\n\n아침에 걸었다.\n");
  const app = await openApp({}, { host: { state, pick: notes } });
  const { page } = app;
  try {
    await page.getByRole("button", { name: "폴더 열기" }).click();
    await until(() => app.callsOf("list_drafts").length === 1, "the recovery road");
    await page.locator('.editor-row[aria-busy="false"]').waitFor();
    await page.evaluate(() => (window as any).mindloftSessions().openNote("일기/오늘.md"));
    await page.locator(".rich-editor", { hasText: "아침에 걸었다." }).waitFor();

    await page.locator(".rich-editor").click();
    await page.keyboard.press("Control+End");
    await page.keyboard.type(" 저녁에는 비가 왔다.");
    await page.keyboard.press("Control+KeyS");
    await page.locator(".status-line", { hasText: "저장됨" }).waitFor();
    await until(() => app.callsOf("mutate_note").length === 1, "the save");
    const written = readFileSync(file, "utf8");
    assert.equal(written, app.callsOf("mutate_note")[0]!.args.content);
    assert.equal(written.trimEnd(), "# 오늘\n\n아침에 걸었다. 저녁에는 비가 왔다.");
    // The saved note leaves no draft behind for recovery.
    const drafts = await page.evaluate(async (vaultId) => (window as any).__MINDLOFT__.invoke("list_drafts", { vaultId }), app.callsOf("list_drafts")[0]!.args.vaultId);
    assert.deepEqual(drafts, []);

    // A note created from the dialog is an empty file in the selected folder.
    await page.evaluate(() => (window as any).mindloftSessions().selectFolder("일기"));
    await page.keyboard.press("Control+KeyN");
    await page.getByRole("alertdialog").getByRole("button", { name: "만들기" }).click();
    await page.locator(".titlebar-title", { hasText: "새 메모.md" }).waitFor();
    assert.equal(readFileSync(join(notes, "일기", "새 메모.md"), "utf8"), "");
  } finally {
    await app.close();
    rmSync(top, { recursive: true, force: true });
  }
});
