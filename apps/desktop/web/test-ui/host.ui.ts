// The shell against the real command layer (the test-only dispatch host).
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { closeAll, dispatchHost, openApp, until } from "./harness";

after(closeAll);

test("opening a folder, reopening it, and restoring it at the next start", { skip: !dispatchHost && "no dispatch host (run under CTest)" }, async () => {
  const top = mkdtempSync(join(tmpdir(), "mindloft-ui-"));
  const notes = join(top, "메모함");
  const state = join(top, "state");
  mkdirSync(join(notes, "하위"), { recursive: true });
  writeFileSync(join(notes, "하위", "첫 메모.md"), "# 첫 메모\n");
  try {
    const first = await openApp({}, { host: { state, pick: notes } });
    try {
      const { page } = first;
      await page.locator(".welcome-pane").getByRole("button", { name: "폴더 열기" }).click();
      await page.locator(".titlebar-title", { hasText: basename(notes) }).waitFor();
      await until(() => first.callsOf("list_drafts").length === 1, "recovery road");
      await page.locator('.editor-row[aria-busy="false"]').waitFor();
      const opened = first.callsOf("open_folder")[0]!;
      assert.deepEqual(opened.args, { previousVaultId: null });
      // The sidebar lists the real folder.
      await page.locator('button[data-path="하위"]').click();
      await page.locator('button[data-path="하위/첫 메모.md"]').waitFor();

      // The same folder again: the reload dialog, then the folder stays.
      await page.keyboard.press("Control+KeyO");
      await page.getByRole("alertdialog").getByRole("button", { name: "계속" }).click();
      await until(() => first.callsOf("open_folder").length === 2, "second open");
      const vaultId = (first.callsOf("state_health")[0]!.args as { vaultId: string }).vaultId;
      assert.deepEqual(first.callsOf("open_folder")[1]!.args, { previousVaultId: vaultId });
      assert.equal(await page.locator(".titlebar-title").textContent(), basename(notes));
    } finally {
      await first.close();
    }

    const second = await openApp({}, { host: { state } });
    try {
      await second.page.locator(".titlebar-title", { hasText: basename(notes) }).waitFor();
      assert.equal(second.callsOf("open_folder").length, 0);
    } finally {
      await second.close();
    }
  } finally {
    rmSync(top, { recursive: true, force: true });
  }
});

test("a folder is indexed on opening and searched by keyword through the real command layer", { skip: !dispatchHost && "no dispatch host (run under CTest)" }, async () => {
  const top = mkdtempSync(join(tmpdir(), "mindloft-ui-"));
  const notes = join(top, "노트");
  const state = join(top, "state");
  mkdirSync(join(notes, "언어"), { recursive: true });
  writeFileSync(join(notes, "언어", "분석.md"), "# 분석\n\n한국어 형태소 분석기는 어절을 나눈다.\n");
  writeFileSync(join(notes, "요리.md"), "# 요리\n\n사워도우 반죽을 접는다.\n");
  try {
    const app = await openApp({}, { host: { state, pick: notes } });
    try {
      const { page } = app;
      await page.locator(".welcome-pane").getByRole("button", { name: "폴더 열기" }).click();
      await page.locator(".index-indicator[aria-label^='검색 준비 상태: 색인 2 / 2']").waitFor({ timeout: 60_000 });
      assert.equal(app.callsOf("reconcile_vault").length, 1);

      const input = page.getByRole("searchbox", { name: "노트 검색어" });
      await input.fill("형태소");
      await input.press("Enter");
      const results = page.getByRole("region", { name: "노트 검색 결과" });
      await results.getByRole("status").filter({ hasText: "일치 1" }).waitFor();
      assert.equal(app.callsOf("search_notes")[0]!.args.mode, "keyword", "no model in a fresh state folder");
      const row = results.getByRole("button", { name: /분석\.md/ });
      assert.equal(await row.locator(".sidebar-search-name").getAttribute("title"), "언어/분석.md");
      assert.equal(await row.locator("mark").first().textContent(), "형태소");
    } finally {
      await app.close();
    }
  } finally {
    rmSync(top, { recursive: true, force: true });
  }
});
