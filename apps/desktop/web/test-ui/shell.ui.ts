import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, deferred, openApp, until } from "./harness";

after(closeAll);

const vaultA = { vaultId: "a".repeat(64), name: "노트" };
const vaultB = { vaultId: "b".repeat(64), name: "다른 폴더" };
const healthy = () => ({ state: "ok", quarantined: [], lostOnReset: [] });
const folderCommands = { state_health: healthy, pending_saves: () => [], list_drafts: () => [] };

describe("start-up road", () => {
  test("a restored folder becomes current and its recovery state is read in order", async () => {
    const app = await openApp({ restore_folder: () => vaultA, ...folderCommands });
    try {
      await app.page.getByText("Markdown 파일을 선택하세요").waitFor();
      assert.equal(await app.page.locator(".titlebar-title").textContent(), "노트");
      await until(() => app.callsOf("list_drafts").length === 1, "drafts");
      assert.deepEqual(
        app.calls.map((c) => c.cmd).filter((c) => ["restore_folder", "state_health", "pending_saves", "list_drafts"].includes(c)),
        ["restore_folder", "state_health", "pending_saves", "list_drafts"],
      );
      assert.deepEqual(app.callsOf("state_health")[0]!.args, { vaultId: vaultA.vaultId });
    } finally {
      await app.close();
    }
  });

  test("damaged state stops the road before pending saves and drafts", async () => {
    const app = await openApp({
      restore_folder: () => vaultA,
      state_health: () => ({ state: "damaged", message: "손상", quarantined: [], lostOnReset: [] }),
    });
    try {
      await until(() => app.callsOf("state_health").length === 1, "health");
      await app.page.getByRole("alertdialog").getByText("앱 상태 파일 손상").waitFor();
      assert.equal(app.callsOf("pending_saves").length, 0);
    } finally {
      await app.close();
    }
  });

  test("a failed restore offers to open a folder, without a previous vault", async () => {
    const app = await openApp({
      restore_folder: () => {
        throw new CommandFailure("NOT_FOUND", "폴더가 없습니다.");
      },
      open_folder: () => vaultB,
      ...folderCommands,
    });
    try {
      const dialog = app.page.getByRole("alertdialog");
      await dialog.getByText("지난번 폴더를 다시 열지 못했습니다").waitFor();
      await dialog.getByText("폴더가 없습니다.").waitFor();
      await app.page.keyboard.press("Escape");
      await dialog.getByRole("button", { name: "폴더 열기" }).click();
      await app.page.locator(".titlebar-title", { hasText: "다른 폴더" }).waitFor();
      assert.deepEqual(app.callsOf("open_folder")[0]!.args, { previousVaultId: null });
    } finally {
      await app.close();
    }
  });
});

describe("folder switch", () => {
  test("reload dialog, same folder again, cancelled picker and a failure", async () => {
    const answers: unknown[] = [vaultA, null];
    const app = await openApp({
      restore_folder: () => vaultA,
      ...folderCommands,
      open_folder: () => {
        const next = answers.shift();
        if (next === undefined) throw new CommandFailure("INVALID_PATH", "로컬 폴더를 선택하세요.");
        return next;
      },
    });
    const { page } = app;
    try {
      await page.getByText("Markdown 파일을 선택하세요").waitFor();
      await page.locator('.editor-row[aria-busy="false"]').waitFor();
      const refreshBefore = Number(await page.locator(".folder-workspace").getAttribute("data-refresh"));

      await page.keyboard.press("Control+KeyO");
      const reload = page.getByRole("alertdialog");
      await reload.getByText("폴더를 다시 불러올까요?").waitFor();
      await reload.getByRole("button", { name: "취소" }).click();
      assert.equal(app.callsOf("open_folder").length, 0);

      await page.keyboard.press("Control+KeyO");
      await reload.getByRole("button", { name: "계속" }).click();
      await until(() => app.callsOf("open_folder").length === 1, "open");
      assert.deepEqual(app.callsOf("open_folder")[0]!.args, { previousVaultId: vaultA.vaultId });
      await page.waitForFunction((n) => Number(document.querySelector(".folder-workspace")!.getAttribute("data-refresh")) > n, refreshBefore);
      assert.equal(app.callsOf("state_health").length, 1, "the same folder walks no recovery again");

      await page.keyboard.press("Control+KeyO");
      await reload.getByRole("button", { name: "계속" }).click();
      await until(() => app.callsOf("open_folder").length === 2, "cancelled picker");
      assert.equal(await page.locator(".titlebar-title").textContent(), "노트");

      await page.keyboard.press("Control+KeyO");
      await reload.getByRole("button", { name: "계속" }).click();
      const failed = page.getByRole("alertdialog").filter({ hasText: "작업을 완료하지 못했습니다" });
      await failed.getByText("로컬 폴더를 선택하세요.").waitFor();
      await failed.getByRole("button", { name: "확인" }).click();
      await failed.waitFor({ state: "detached" });
    } finally {
      await app.close();
    }
  });
});

describe("shortcuts", () => {
  test("swallowed in the capture phase; ignored while busy, in a dialog, or on repeat", async () => {
    const picker = deferred<unknown>();
    const app = await openApp({ open_folder: () => picker.promise, ...folderCommands });
    const { page } = app;
    try {
      await page.getByText("폴더에서 기록을 이어가세요").waitFor();
      await page.evaluate(() => {
        (window as any).seen = [];
        window.addEventListener("keydown", (e) => { if (!e.code.startsWith("Control") && !e.code.startsWith("Shift")) (window as any).seen.push(e.code); });
      });

      await page.keyboard.press("Control+Backslash");
      await page.locator(".folder-workspace.sidebar-closed").waitFor();
      await page.getByRole("button", { name: "사이드바 표시" }).waitFor();
      await page.keyboard.press("Control+Backslash");
      await page.getByRole("button", { name: "사이드바 숨기기" }).waitFor();
      // Shift must match exactly: Ctrl+Shift+\ is no shortcut and reaches the page.
      await page.keyboard.press("Control+Shift+Backslash");
      assert.ok(!(await page.locator(".folder-workspace.sidebar-closed").count()));

      await page.keyboard.press("Control+KeyO");
      await until(() => app.callsOf("open_folder").length === 1, "open");
      await page.keyboard.press("Control+KeyO"); // busy: picker still open
      await page.keyboard.press("Control+Backslash");
      assert.ok(!(await page.locator(".folder-workspace.sidebar-closed").count()), "busy ignores shortcuts");
      picker.resolve(vaultA);
      await page.locator(".titlebar-title", { hasText: "노트" }).waitFor();
      assert.equal(app.callsOf("open_folder").length, 1);
      // The start-up road keeps the page busy a little past the title; shortcuts wait for it.
      await page.locator('.editor-row[aria-busy="false"]').waitFor();

      await page.keyboard.press("Control+Comma");
      const settings = page.getByRole("dialog", { name: "설정" });
      await settings.waitFor();
      await page.keyboard.press("Control+KeyO");
      await page.keyboard.press("Control+Backslash");
      assert.ok(!(await page.locator(".folder-workspace.sidebar-closed").count()), "a dialog ignores shortcuts");
      assert.equal(await page.getByText("폴더를 다시 불러올까요?").count(), 0);
      await settings.getByRole("button", { name: "닫기" }).click();

      await page.evaluate(() =>
        document.dispatchEvent(new KeyboardEvent("keydown", { code: "Backslash", ctrlKey: true, repeat: true, bubbles: true })),
      );
      assert.ok(!(await page.locator(".folder-workspace.sidebar-closed").count()), "key repeat ignored");

      const seen = (await page.evaluate(() => (window as any).seen)) as string[];
      assert.deepEqual(seen, ["Backslash"], "only the unmatched Ctrl+Shift+\\ reached the page");
    } finally {
      picker.resolve(null);
      await app.close();
    }
  });
});

describe("layout", () => {
  test("sidebar drag is clamped to 200-400 px and keeps whole pixels", async () => {
    const app = await openApp({});
    const { page } = app;
    const slot = page.locator(".sidebar-slot");
    const resizer = page.locator(".sidebar-resizer");
    const drag = async (dx: number, whileDown?: () => Promise<void>) => {
      const box = (await resizer.boundingBox())!;
      const y = box.y + box.height / 2;
      await page.mouse.move(box.x + 3, y);
      await page.mouse.down();
      await page.mouse.move(box.x + 3 + dx, y, { steps: 4 });
      await whileDown?.();
      await page.mouse.up();
    };
    const widthProperty = () => slot.evaluate((e) => getComputedStyle(e).getPropertyValue("--shell-sidebar-width"));
    try {
      await resizer.waitFor();
      await drag(-600, async () => {
        assert.ok(await page.locator(".sidebar-slot.resizing").count());
        assert.equal(await page.evaluate(() => document.body.style.cursor), "ew-resize");
        assert.equal(await page.evaluate(() => document.body.style.userSelect), "none");
      });
      assert.equal(await widthProperty(), "200px");
      assert.equal(await page.evaluate(() => document.body.style.cursor), "");
      assert.equal(await page.locator(".sidebar-slot.resizing").count(), 0);

      await drag(100.6);
      assert.equal(await widthProperty(), "301px");
      await drag(900);
      assert.equal(await widthProperty(), "400px");
    } finally {
      await app.close();
    }
  });
});
