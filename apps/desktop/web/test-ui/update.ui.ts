import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, deferred, openApp, until } from "./harness";

after(closeAll);

const v2 = { version: "0.2.0", currentVersion: "0.1.0", notes: "<b>굵게</b> 고침" };

describe("update", () => {
  test("the start-up check announces once; the About section installs with progress", async () => {
    const download = deferred<null>();
    let pushProgress: ((m: unknown) => Promise<void>) | undefined;
    const app = await openApp({
      update_check: () => v2,
      update_download: (_args, context) => {
        pushProgress = context.push;
        return download.promise;
      },
      update_install: () => null,
    });
    const { page } = app;
    try {
      const banner = page.locator(".update-banner");
      await banner.getByText("신규 업데이트 버전(0.2.0)이 있습니다. 설정 → 정보에서 업데이트하세요.").waitFor();
      assert.deepEqual(app.callsOf("update_check")[0]!.args, { startup: true });
      await banner.getByRole("button", { name: "정보 열기" }).click();
      await banner.waitFor({ state: "detached" });

      const about = page.getByRole("region", { name: "업데이트" });
      await about.getByText("새 버전이 나왔습니다: 0.2.0").waitFor();
      // Release notes are text, never markup.
      assert.equal(await about.locator(".update-notes").textContent(), "<b>굵게</b> 고침");
      assert.equal(await about.locator(".update-notes b").count(), 0);
      await about.getByRole("button", { name: "설치하고 다시 시작" }).click();
      await about.getByText("받는 중…").waitFor();
      await until(() => pushProgress !== undefined, "download call");
      await pushProgress!({ done: 40, total: 80 });
      await about.getByText("받는 중 50%").waitFor();
      await pushProgress!({ done: 80, total: null });
      await about.getByText("받는 중…").waitFor();
      download.resolve(null);
      await until(() => app.callsOf("update_install").length === 1, "install");

      // A manual check of the same version does not bring the banner back.
      await page.getByRole("dialog", { name: "설정" }).getByRole("button", { name: "닫기" }).click();
      assert.equal(await banner.count(), 0);
    } finally {
      await app.close();
    }
  });

  test("a failed start-up check stays quiet; a failed install offers to try again", async () => {
    let checks = 0;
    const app = await openApp({
      update_check: () => {
        checks++;
        if (checks === 1) throw new CommandFailure("UPDATE_UNAVAILABLE", "업데이트 서버에 연결하지 못했습니다. 인터넷 연결을 확인하세요.");
        return v2;
      },
      update_download: () => {
        throw new CommandFailure("UPDATE_UNAVAILABLE", "받은 파일의 서명이 맞지 않아 설치하지 않았습니다.");
      },
    });
    const { page } = app;
    try {
      await until(() => checks === 1, "start-up check", 5_000);
      await page.keyboard.press("Control+Comma");
      await page.getByRole("navigation", { name: "설정 분류" }).getByRole("button", { name: "정보" }).click();
      const about = page.getByRole("region", { name: "업데이트" });
      await about.getByRole("button", { name: "업데이트 확인" }).waitFor();
      assert.equal(await about.locator(".update-status").textContent(), "");
      await about.getByRole("button", { name: "업데이트 확인" }).click();
      await about.getByRole("button", { name: "설치하고 다시 시작" }).click();
      await about.getByRole("alert").getByText("받은 파일의 서명이 맞지 않아 설치하지 않았습니다.").waitFor();
      await about.getByRole("button", { name: "다시 시도" }).click();
      await until(() => app.callsOf("update_download").length === 2, "second download");
    } finally {
      await app.close();
    }
  });
});

describe("appearance", () => {
  const root = (page: import("playwright-core").Page) =>
    page.evaluate(() => ({
      theme: document.documentElement.dataset.theme,
      bodyFont: document.documentElement.dataset.bodyFont,
      profile: document.documentElement.dataset.fontProfile,
      size: document.documentElement.style.getPropertyValue("--editor-font-size"),
    }));

  test("stored preferences reach the root; invalid ones give the defaults", async () => {
    const app = await openApp({}, { storage: { "mindloft.theme": "blue", "mindloft.body-font": "serif", "mindloft.editor-font-size": "13.5" } });
    try {
      await app.page.waitForFunction(() => document.documentElement.dataset.fontProfile === "pretendard");
      assert.deepEqual(await root(app.page), { theme: "light", bodyFont: "serif", profile: "pretendard", size: "14px" });
      assert.equal(await app.page.locator(".folder-workspace.font-pretendard").count(), 1);
    } finally {
      await app.close();
    }
  });

  test("the system theme follows the platform live", async () => {
    const app = await openApp({}, { storage: { "mindloft.theme": "system", "mindloft.editor-font-size": "18" } });
    try {
      await app.page.waitForFunction(() => document.documentElement.dataset.theme === "light");
      assert.equal((await root(app.page)).size, "18px");
      await app.page.emulateMedia({ colorScheme: "dark" });
      await app.page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
    } finally {
      await app.close();
    }
  });

  test("without Pretendard the system font is used and the notice shows until dismissed", async () => {
    const app = await openApp({}, { blockFonts: true });
    const { page } = app;
    try {
      const notice = page.locator(".font-banner");
      await notice.getByText("기본 글꼴을 불러오지 못해 시스템 글꼴을 사용합니다.").waitFor();
      assert.equal((await root(page)).profile, "system");
      const ratio = await page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        return parseFloat(style.lineHeight) / parseFloat(style.fontSize);
      });
      assert.ok(Math.abs(ratio - 1.8) < 0.01, `line height ${ratio}`);
      await notice.getByRole("button", { name: "닫기" }).click();
      await notice.waitFor({ state: "detached" });
    } finally {
      await app.close();
    }
  });
});
