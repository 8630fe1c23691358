// The settings dialog and the agents controller against the fake bridge.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, deferred, openApp, until, type Handler } from "./harness";

after(closeAll);

const vaultA = { vaultId: "a".repeat(64), name: "노트" };
const vaultB = { vaultId: "b".repeat(64), name: "다른 폴더" };
const folderCommands: Record<string, Handler> = {
  state_health: () => ({ state: "ok", quarantined: [], lostOnReset: [] }),
  pending_saves: () => [],
  list_drafts: () => [],
};

const connection = { binary: "/opt/mind loft/mindloft", vault: "/home/u/it's notes", inbox: "Inbox_MLF" };
const claude = (connected: boolean) => ({
  kind: "claude-code",
  name: "Claude Code",
  executable: "/usr/bin/claude",
  version: "2.1.0",
  skill: connected ? "current" : "absent",
  mcp: connected ? "current" : "absent",
  error: null,
});
const codex = (connected: boolean) => ({
  kind: "codex",
  name: "Codex",
  executable: "/usr/local/bin/codex",
  version: null,
  skill: connected ? "current" : "absent",
  mcp: connected ? "current" : "absent",
  error: null,
});
const report = (...agents: unknown[]) => ({ connection, agents });

async function openAgentsPage(page: import("playwright-core").Page) {
  // Shortcuts wait for the start-up road to finish.
  await page.locator('.editor-row[aria-busy="false"]').waitFor();
  await page.keyboard.press("Control+Comma");
  const dialog = page.getByRole("dialog", { name: "설정" });
  await dialog.getByRole("navigation", { name: "설정 분류" }).getByRole("button", { name: "에이전트" }).click();
  return dialog;
}

describe("agents", () => {
  test("opening a folder connects and announces only the agents that were not connected before", async () => {
    const app = await openApp({
      restore_folder: () => vaultA,
      ...folderCommands,
      agent_report: () => report(claude(true), codex(false)),
      agent_connect: () => report(claude(true), codex(true)),
    });
    const { page } = app;
    try {
      const banner = page.locator(".agent-banner");
      await banner.getByText("Codex에 연결했습니다. 설정 → 에이전트에서 바꿀 수 있습니다.").waitFor();
      const agentCalls = app.calls.filter((c) => c.cmd.startsWith("agent_"));
      assert.deepEqual(
        agentCalls.map((c) => [c.cmd, c.args]),
        [
          ["agent_report", { vaultId: vaultA.vaultId, inbox: "Inbox_MLF" }],
          ["agent_connect", { vaultId: vaultA.vaultId, inbox: "Inbox_MLF", skill: true, mcp: true }],
        ],
      );
      await banner.getByRole("button", { name: "닫기" }).click();
      await banner.waitFor({ state: "detached" });

      const dialog = await openAgentsPage(page);
      await dialog.getByText("연결됨 2", { exact: true }).waitFor();
      const config = await dialog.locator('[data-setup="mcp"]').textContent();
      assert.deepEqual(JSON.parse(config!), {
        mcpServers: { mlf: { command: connection.binary, args: ["mcp", "serve", "--vault", connection.vault, "--inbox", "Inbox_MLF"] } },
      });
      const commands = (await dialog.locator('[data-setup="commands"]').textContent())!.split("\n");
      assert.equal(commands[1], `codex mcp add mlf -- '/opt/mind loft/mindloft' mcp serve --vault '/home/u/it'\\''s notes' --inbox 'Inbox_MLF'`);

      // Copying starts from the click; the clipboard then holds the exact text.
      await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
      await dialog.getByText("다른 도구에 직접 등록").click();
      await dialog.getByRole("button", { name: "MCP 설정 복사" }).click();
      await dialog.getByText("MCP 설정을(를) 복사했습니다.").waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), config);

      // Switching MCP off leaves the skills alone and only unregisters the server.
      await dialog.getByRole("switch", { name: "MCP 서버 사용" }).click();
      await until(() => app.callsOf("agent_disconnect").length === 1, "disconnect");
      assert.deepEqual(app.callsOf("agent_disconnect")[0]!.args, { vaultId: vaultA.vaultId, inbox: "Inbox_MLF", skill: false, mcp: true });
      assert.equal(await page.evaluate(() => localStorage.getItem("mindloft.agent-mcp")), "false");
    } finally {
      await app.close();
    }
  });

  test("operations run one at a time, in request order", async () => {
    const firstConnect = deferred<unknown>();
    const connects: Record<string, unknown>[] = [];
    const app = await openApp({
      restore_folder: () => vaultA,
      ...folderCommands,
      agent_report: () => report(claude(false), codex(false)),
      agent_connect: (args) => {
        connects.push(args);
        return connects.length === 1 ? firstConnect.promise : report(claude(true), codex(true));
      },
    });
    const { page } = app;
    try {
      await until(() => connects.length === 1, "first connect");
      const dialog = await openAgentsPage(page);
      await dialog.getByText("연결 중…").first().waitFor();
      assert.ok(await dialog.getByRole("button", { name: "모두 끊기" }).isDisabled());

      // The inbox field stays usable while busy; its connection waits behind the one running.
      const inbox = dialog.getByRole("textbox", { name: "새 노트 폴더" });
      await inbox.fill(" /Notes/ ");
      await inbox.press("Enter");
      assert.equal(await inbox.inputValue(), "Notes");
      assert.equal(await page.evaluate(() => localStorage.getItem("mindloft.agent-inbox")), "Notes");
      await page.waitForTimeout(100);
      assert.equal(connects.length, 1, "the second connection waits for the first");
      firstConnect.resolve(report(claude(true), codex(false)));
      await until(() => connects.length === 2, "second connect");
      assert.deepEqual(connects[1], { vaultId: vaultA.vaultId, inbox: "Notes", skill: true, mcp: true });
      await dialog.getByText("연결됨 2", { exact: true }).waitFor();
      assert.ok(await dialog.getByRole("button", { name: "지금 연결" }).isEnabled());

      // A folder that breaks the rule is refused and never stored; Escape takes the edit back
      // without closing the dialog.
      await inbox.fill("Notes/./Inbox");
      await inbox.press("Enter");
      await dialog.getByRole("alert").getByText("폴더 경로에 빈 이름이나 . 또는 .. 을 쓸 수 없습니다.").waitFor();
      assert.equal(await inbox.getAttribute("aria-invalid"), "true");
      assert.equal(await page.evaluate(() => localStorage.getItem("mindloft.agent-inbox")), "Notes");
      await inbox.press("Escape");
      assert.equal(await inbox.inputValue(), "Notes");
      assert.equal(await dialog.getByRole("alert").count(), 0);
      assert.ok(await dialog.isVisible());
      assert.equal(connects.length, 2);
    } finally {
      firstConnect.resolve(null);
      await app.close();
    }
  });

  test("an answer for a folder that is no longer open is dropped", async () => {
    const heldForA = deferred<unknown>();
    const app = await openApp({
      restore_folder: () => vaultA,
      ...folderCommands,
      open_folder: () => vaultB,
      agent_report: () => report(claude(false), codex(false)),
      agent_connect: (args) => (args.vaultId === vaultA.vaultId ? heldForA.promise : report(claude(true), codex(false))),
    });
    const { page } = app;
    try {
      await until(() => app.callsOf("agent_connect").length === 1, "connect for A");
      await page.locator('.editor-row[aria-busy="false"]').waitFor();
      await page.keyboard.press("Control+KeyO");
      await page.getByRole("alertdialog").getByRole("button", { name: "계속" }).click();
      await page.locator(".titlebar-title", { hasText: "다른 폴더" }).waitFor();
      assert.equal(app.callsOf("agent_connect").length, 1, "B waits behind A's running step");

      heldForA.resolve(report(claude(true), codex(true)));
      await until(() => app.callsOf("agent_connect").length === 2, "connect for B");
      assert.equal(app.callsOf("agent_connect")[1]!.args.vaultId, vaultB.vaultId);
      const banner = page.locator(".agent-banner");
      await banner.waitFor();
      assert.equal(await banner.locator("span").textContent(), "Claude Code에 연결했습니다. 설정 → 에이전트에서 바꿀 수 있습니다.");
      const dialog = await openAgentsPage(page);
      await dialog.getByText("연결됨 1 / 2", { exact: true }).waitFor();
    } finally {
      heldForA.resolve(null);
      await app.close();
    }
  });

  test("agent errors and paths stay text; a page that cannot render is isolated", async () => {
    const markup = '<img src=x onerror="document.title=1">실패';
    let broken = false;
    const app = await openApp({
      restore_folder: () => vaultA,
      ...folderCommands,
      agent_report: () =>
        broken
          ? { connection: null, agents: [{ kind: "x", name: { not: "text" }, executable: null, version: null, skill: "absent", mcp: "absent", error: null }] }
          : report({ ...codex(false), executable: "/opt/<b>codex</b>", error: markup }),
      agent_connect: () => {
        throw new CommandFailure("IO_ERROR", "<i>연결</i>하지 못했습니다.");
      },
    });
    const { page } = app;
    try {
      const dialog = await openAgentsPage(page);
      await dialog.getByText("<i>연결</i>하지 못했습니다.").waitFor();
      await dialog.getByRole("button", { name: "연결 상태 다시 확인" }).click();
      await dialog.getByText(markup).waitFor();
      await dialog.getByText("/opt/<b>codex</b>").waitFor();
      assert.equal(await dialog.locator(".agent-cards img, .agent-cards b, .settings-alert i").count(), 0);

      // A report the page cannot draw replaces only this page; the others still open.
      broken = true;
      await dialog.getByRole("button", { name: "연결 상태 다시 확인" }).click();
      await dialog.getByRole("alert").getByText("이 설정 화면을 표시하지 못했습니다.").waitFor();
      await dialog.getByText("열어 둔 노트와 다른 설정 화면은 그대로입니다.").waitFor();
      const nav = dialog.getByRole("navigation", { name: "설정 분류" });
      await nav.getByRole("button", { name: "단축키" }).click();
      await dialog.getByRole("region", { name: "단축키 목록" }).waitFor();
      await nav.getByRole("button", { name: "에이전트" }).click();
      await dialog.getByRole("button", { name: "다시 시도" }).waitFor();
      await page.locator(".titlebar-title", { hasText: "노트" }).waitFor();
    } finally {
      await app.close();
    }
  });
});

describe("settings dialog", () => {
  test("preferences: invalid stored values show the defaults, changes are stored", async () => {
    const app = await openApp({}, { storage: { "mindloft.editor-font-size": "21", "mindloft.theme": "blue", "mindloft.auto-save": "yes" } });
    const { page } = app;
    try {
      await page.getByRole("button", { name: "폴더 열기" }).waitFor();
      await page.keyboard.press("Control+Comma");
      const dialog = page.getByRole("dialog", { name: "설정" });
      const general = dialog.getByRole("region", { name: "일반" });
      await general.getByText("14px").waitFor();
      assert.ok(await general.getByRole("radio", { name: "라이트" }).isChecked());
      const autoSave = general.getByRole("switch", { name: "자동 저장" });
      assert.equal(await autoSave.isChecked(), false);
      await autoSave.click();
      assert.equal(await page.evaluate(() => localStorage.getItem("mindloft.auto-save")), "true");
      await general.getByRole("radio", { name: "다크" }).click();
      await page.locator('html[data-theme="dark"]').waitFor({ state: "attached" });
      assert.equal(await page.evaluate(() => localStorage.getItem("mindloft.theme")), "dark");

      // The shortcuts page shows Ctrl keys on this platform.
      const nav = dialog.getByRole("navigation", { name: "설정 분류" });
      assert.deepEqual(await nav.getByRole("button").allTextContents(), ["일반", "검색", "에이전트", "단축키", "정보"]);
      await nav.getByRole("button", { name: "단축키" }).click();
      const keys = dialog.getByRole("region", { name: "단축키 목록" });
      assert.ok(await keys.getByRole("radio", { name: "Windows" }).isChecked());
      await keys.getByText("Ctrl · Alt · Shift 조합을 사용합니다.").waitFor();
      await keys.getByText("Ctrl+Shift+F").waitFor();
      await keys.getByRole("radio", { name: "macOS" }).click();
      await keys.getByText("⌘ ⇧ F").waitFor();

      // The page last shown stays for the next opening; Escape closes.
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      await page.keyboard.press("Control+Comma");
      await dialog.getByRole("region", { name: "단축키 목록" }).waitFor();
      await nav.getByRole("button", { name: "검색" }).click();
      await dialog.getByRole("region", { name: "키워드 검색" }).getByText("폴더를 열어 주세요").waitFor();
      assert.ok(await dialog.getByRole("button", { name: "색인 재실행" }).isDisabled());

      // The notices carry the installed packages' own licence texts.
      await nav.getByRole("button", { name: "정보" }).click();
      const notices = dialog.getByRole("region", { name: "사용한 오픈소스" });
      await notices.getByText("Tiptap · Fluent UI · GTK와 WebKitGTK (LGPL)").waitFor();
      await notices.getByText("오픈소스 라이선스 보기").click();
      const webkit = notices.locator('[data-notice="WebKitGTK"]');
      await webkit.locator("summary").click();
      assert.match((await webkit.locator(".notice-text").textContent())!, /Upstream-Name: webkitgtk/);
      assert.match((await notices.locator('[data-notice="Tiptap"] .notice-text').textContent())!, /^MIT License/);
    } finally {
      await app.close();
    }
  });

  test("while drafts are left, the general page leads back to their dialog", async () => {
    const base = { vaultId: vaultA.vaultId, documentId: "doc-a", relativePath: "a.md", revision: "r1", content: "원본" };
    const draft = { draftId: "draft-a", sequence: 1, base, content: "고친 글", mode: "rich", assets: [], pendingSave: null };
    const app = await openApp({ restore_folder: () => vaultA, ...folderCommands, list_drafts: () => [draft] });
    const { page } = app;
    try {
      const recovery = page.getByRole("alertdialog").filter({ hasText: "미저장 편집 내용 복구" });
      await recovery.getByRole("button", { name: "나중에" }).click();
      await recovery.waitFor({ state: "detached" });
      await page.locator('.editor-row[aria-busy="false"]').waitFor();
      await page.keyboard.press("Control+Comma");
      const dialog = page.getByRole("dialog", { name: "설정" });
      await dialog.getByRole("region", { name: "일반" }).getByRole("button", { name: "미저장 기록 1개 확인" }).click();
      await dialog.waitFor({ state: "detached" });
      await recovery.waitFor();
    } finally {
      await app.close();
    }
  });
});
