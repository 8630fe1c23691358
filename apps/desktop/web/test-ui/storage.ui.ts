// The About page's stored records of vanished folders, against the real command layer.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, mkdirSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { basename, join } from "node:path";
import { closeAll, dispatchHost, openApp, until } from "./harness";

after(closeAll);

const vaultIdPattern = /^[0-9a-f]{64}$/;

test("a folder that vanished is listed with its size and its records are removed", { skip: !dispatchHost && "no dispatch host (run under CTest)" }, async () => {
  const top = mkdtempSync(join(tmpdir(), "mindloft-ui-"));
  // The name is outside input: it must reach the page as text.
  const notes = join(top, "<b>사라질</b> 메모");
  const state = join(top, "state");
  mkdirSync(notes, { recursive: true });
  writeFileSync(join(notes, "메모.md"), "# 메모\n");
  try {
    const first = await openApp({}, { host: { state, pick: notes } });
    try {
      await first.page.getByRole("button", { name: "폴더 열기" }).click();
      await first.page.locator(".titlebar-title", { hasText: basename(notes) }).waitFor();
      await until(() => first.callsOf("list_drafts").length === 1, "recovery road");
    } finally {
      await first.close();
    }
    const vaultIds = () => readdirSync(state).filter((name) => vaultIdPattern.test(name));
    assert.equal(vaultIds().length, 1);
    const [vaultId] = vaultIds();
    rmSync(notes, { recursive: true, force: true });

    const second = await openApp({}, { host: { state } });
    try {
      const { page } = second;
      const restoreFailed = page.getByRole("alertdialog").getByRole("button", { name: "나중에" });
      await until(() => second.callsOf("restore_folder").length === 1, "restore");
      await page.locator('.editor-row[aria-busy="false"]').waitFor();
      if (await restoreFailed.count()) await restoreFailed.click();

      await page.keyboard.press("Control+Comma");
      const dialog = page.getByRole("dialog", { name: "설정" });
      await dialog.getByRole("navigation", { name: "설정 분류" }).getByRole("button", { name: "정보" }).click();
      const storage = dialog.getByRole("region", { name: "저장 공간" });
      await storage.locator(".storage-status", { hasText: /^1개 · \d+\.\d MB$/ }).waitFor();
      assert.equal(await storage.locator(".stale-root").textContent(), notes);
      assert.equal(await storage.locator(".stale-root b").count(), 0);
      assert.match((await storage.locator(".stale-line").textContent())!, /^없음 · 마지막 사용 0일 전 · \d+\.\d MB$/);

      await storage.getByRole("button", { name: "지우기" }).click();
      await storage.locator(".storage-status", { hasText: "없음" }).waitFor();
      assert.deepEqual(second.callsOf("remove_stale_vaults")[0]!.args, { vaultIds: [vaultId] });
      assert.equal(existsSync(join(state, vaultId!)), false, "the vault's state folder is gone");
      assert.equal(await storage.locator(".stale-root").count(), 0);

      // The list is read again each time the page is shown.
      await dialog.getByRole("button", { name: "일반" }).click();
      await dialog.getByRole("button", { name: "정보" }).click();
      await storage.locator(".storage-status", { hasText: "없음" }).waitFor();
      assert.equal(second.callsOf("stale_vaults").length, 2);
    } finally {
      await second.close();
    }
  } finally {
    rmSync(top, { recursive: true, force: true });
  }
});
