// The sidebar as the shell mounts it: the open folder's tree, the shell's collapse shortcut,
// refresh, settings, errors, and a fresh tree for another folder.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, openApp, until } from "./harness";

after(closeAll);

const vaultA = { vaultId: "a".repeat(64), name: "노트" };
const vaultB = { vaultId: "b".repeat(64), name: "다른 폴더" };
const entry = (path: string, directory: boolean) => ({ path, name: path.split("/").pop()!, directory });
const trees: Record<string, Record<string, unknown[]>> = {
  [vaultA.vaultId]: {
    "": [entry("공부", true), entry("시작하기.md", false)],
    공부: [entry("공부/언어", true)],
    "공부/언어": [entry("공부/언어/문법", true)],
    "공부/언어/문법": [entry("공부/언어/문법/조사.md", false)],
  },
  [vaultB.vaultId]: { "": [entry("다른.md", false)] },
};

describe("sidebar in the shell", () => {
  test("tree of the open folder, collapse shortcut, refresh, settings, errors and another folder", async () => {
    let failListing = false;
    const app = await openApp({
      restore_folder: () => vaultA,
      state_health: () => ({ state: "ok", quarantined: [], lostOnReset: [] }),
      pending_saves: () => [],
      list_drafts: () => [],
      open_folder: () => vaultB,
      list_folder: (args) => {
        if (failListing) throw new CommandFailure("IO_ERROR", "폴더를 읽지 못했습니다.");
        return trees[String(args.vaultId)]![String(args.path)] ?? [];
      },
    });
    const { page } = app;
    const sidebar = page.locator("aside.sidebar");
    const row = (path: string) => sidebar.locator(`button[data-path="${path}"]`);
    try {
      await row("시작하기.md").waitFor();
      await page.locator('.editor-row[aria-busy="false"]').waitFor();
      assert.equal(await sidebar.locator(".folder-root-row .side-row.active").textContent(), "노트");

      await row("공부").click();
      await row("공부/언어").click();
      await row("공부/언어/문법").click();
      await row("공부/언어/문법/조사.md").waitFor();
      assert.equal(await sidebar.locator(".folder-root-row .side-row.active").count(), 0);

      await page.keyboard.press("Control+Alt+ArrowUp");
      await row("공부/언어").waitFor({ state: "detached" });
      assert.ok((await row("공부").getAttribute("class"))!.includes("active"), "the top-level folder is selected");

      const listed = app.callsOf("list_folder").length;
      await sidebar.getByRole("button", { name: "폴더 새로고침" }).click();
      await until(() => app.callsOf("list_folder").length === listed + 1, "the refresh lists again");

      failListing = true;
      await sidebar.getByRole("button", { name: "폴더 새로고침" }).click();
      const failed = page.getByRole("alertdialog").filter({ hasText: "작업을 완료하지 못했습니다" });
      await failed.getByText("폴더를 읽지 못했습니다.").waitFor();
      await failed.getByRole("button", { name: "확인" }).click();
      await failed.waitFor({ state: "detached" });
      assert.equal(await row("시작하기.md").count(), 1, "the tree stays");
      failListing = false;

      await sidebar.getByRole("button", { name: "설정" }).click();
      const settings = page.getByRole("dialog", { name: "설정" });
      await settings.getByRole("button", { name: "닫기" }).click();
      await settings.waitFor({ state: "detached" });

      await row("공부").click();
      await row("공부/언어").waitFor();
      await sidebar.getByRole("button", { name: "폴더 열기" }).click();
      await page.getByRole("alertdialog").getByRole("button", { name: "계속" }).click();
      await row("다른.md").waitFor();
      assert.equal(await row("공부").count(), 0);
      assert.deepEqual(
        app.callsOf("list_folder").filter((c) => c.args.vaultId === vaultB.vaultId).map((c) => c.args.path),
        [""],
        "a fresh tree: only the root is expanded",
      );
      assert.equal(await sidebar.locator(".folder-root-row .side-row.active").textContent(), "다른 폴더");
    } finally {
      await app.close();
    }
  });
});

describe("notes from the tree", () => {
  test("a clicked note opens in the editor, selects its folder and marks unsaved edits", async () => {
    const snapshot = (path: string, content: string) => ({
      vaultId: vaultA.vaultId,
      documentId: `doc-${path}`,
      relativePath: path,
      revision: "r1",
      content,
      modifiedAt: 1_700_000_000_000,
    });
    const notes: Record<string, string> = { "공부/언어/문법/조사.md": "# 조사\n\n은는이가", "시작하기.md": "# 시작" };
    const app = await openApp({
      restore_folder: () => vaultA,
      state_health: () => ({ state: "ok", quarantined: [], lostOnReset: [] }),
      pending_saves: () => [],
      list_drafts: () => [],
      checkpoint_draft: () => null,
      list_folder: (args) => trees[vaultA.vaultId]![String(args.path)] ?? [],
      read_note: (args) => snapshot(String(args.path), notes[String(args.path)]!),
    });
    const { page } = app;
    const row = (path: string) => page.locator(`aside.sidebar button[data-path="${path}"]`);
    try {
      await page.locator('.editor-row[aria-busy="false"]').waitFor();
      await row("공부").click();
      await row("공부/언어").click();
      await row("공부/언어/문법").click();
      await row("공부/언어/문법/조사.md").click();
      await page.locator(".rich-editor", { hasText: "은는이가" }).waitFor();
      assert.equal(await page.locator(".titlebar-title").textContent(), "조사.md");
      await page.locator('li[aria-selected="true"] > button[data-path="공부/언어/문법/조사.md"].active').waitFor();
      assert.ok((await row("공부/언어/문법").getAttribute("class"))!.includes("active"), "the note's folder is selected");

      await page.locator(".rich-editor").click();
      await page.keyboard.press("Control+End");
      await page.keyboard.type(" 더함");
      await row("공부/언어/문법/조사.md").locator(".dirty-dot").waitFor();

      // Another note opens; the edited one keeps its mark.
      await row("시작하기.md").click();
      await page.locator(".rich-editor", { hasText: "시작" }).waitFor();
      assert.equal(await row("공부/언어/문법/조사.md").locator('.dirty-dot[aria-label="미저장"]').count(), 1);
      assert.equal(await row("시작하기.md").locator(".dirty-dot").count(), 0);
    } finally {
      await app.close();
    }
  });
});

describe("search beside the tree", () => {
  test("results take the tree's place until the way back or the collapse shortcut", async () => {
    const status = { indexedDocuments: 1, skipped: [], keywordState: "ready", embeddedChunks: 0, totalChunks: 0, lastEmbeddedAt: null, lastReconciledAt: null };
    const model = { name: "e5-small", generation: "g", license: "MIT", installed: false, downloadBytes: 1000 };
    const hit = {
      documentId: "시작하기.md",
      relativePath: "시작하기.md",
      title: "시작하기",
      evidence: [{ headingPath: [], lineStart: 1, lineEnd: 1, excerpt: "", segments: [{ text: "시작", matched: true }] }],
      matchKinds: ["keyword"],
      sourceState: "verified",
    };
    const app = await openApp({
      restore_folder: () => vaultA,
      state_health: () => ({ state: "ok", quarantined: [], lostOnReset: [] }),
      pending_saves: () => [],
      list_drafts: () => [],
      model_status: () => model,
      judge_status: () => model,
      index_overview: () => ({ markdownFiles: 1, status }),
      reconcile_vault: () => ({ scanned: 1, indexed: 0, unchanged: 1, removed: 0, complete: true, verified: 0, full: false, status }),
      list_folder: (args) => trees[vaultA.vaultId]![String(args.path)] ?? [],
      search_notes: () => ({
        hits: [hit],
        requestedMode: "keyword",
        effectiveMode: "keyword",
        indexState: "ready",
        semanticState: "ready",
        semanticFallback: null,
        warnings: [],
      }),
    });
    const { page } = app;
    const sidebar = page.locator("aside.sidebar");
    const tree = sidebar.getByRole("navigation", { name: "Markdown 폴더 트리" });
    const results = sidebar.getByRole("region", { name: "노트 검색 결과" });
    try {
      await sidebar.locator('button[data-path="공부"]').click();
      await sidebar.locator('button[data-path="공부/언어"]').waitFor();
      await page.locator('.editor-row[aria-busy="false"]').waitFor();

      await page.keyboard.press("Control+Shift+KeyF");
      const input = sidebar.getByRole("searchbox", { name: "노트 검색어" });
      await page.waitForFunction(() => document.activeElement?.classList.contains("sidebar-search-input"));
      await input.fill("시작");
      await input.press("Enter");
      await results.waitFor();
      assert.equal(await tree.isHidden(), true);
      assert.equal(await sidebar.locator(".folder-root-row").count(), 0);

      await results.getByRole("button", { name: "폴더로 돌아가기" }).click();
      await tree.waitFor();
      assert.equal(await sidebar.locator('button[data-path="공부/언어"]').count(), 1, "the tree kept its expansion");

      await input.fill("시작");
      await input.press("Enter");
      await results.waitFor();
      await page.keyboard.press("Control+Alt+ArrowUp");
      await tree.waitFor();
      await results.waitFor({ state: "detached" });
      await sidebar.locator('button[data-path="공부/언어"]').waitFor({ state: "detached" });
    } finally {
      await app.close();
    }
  });
});
