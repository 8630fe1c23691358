// The sidebar alone behind the fake bridge, with a stand-in for the shell (page.tsx).
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import type { Page } from "playwright-core";
import { closeAll, CommandFailure, deferred, openApp, until, type FakeApp } from "../harness";
import type { ShellState } from "./page";

after(closeAll);

const vault = { vaultId: "c".repeat(64), name: "노트" };
const note = (path: string) => ({ path, name: path.split("/").pop()!, directory: false });
const folder = (path: string) => ({ path, name: path.split("/").pop()!, directory: true });

/** Folders between notes on purpose: the tree keeps the listing's order and never re-sorts. */
const fixture: Record<string, unknown[]> = {
  "": [folder("공부"), note("가.md"), folder("사이"), note("나.md"), note("다.md")],
  공부: [folder("공부/깊은"), note("공부/문법.md"), note(`공부/${"아주 긴 이름의 메모 ".repeat(6)}끝.md`)],
  "공부/깊은": [folder("공부/깊은/더깊은")],
  "공부/깊은/더깊은": [],
  사이: [],
};

/** Answers list_folder from the fixture, at once or when the test releases the held calls. */
class Lister {
  hold = false;
  fail: CommandFailure | null = null;
  listings = { ...fixture };
  held: Array<{ path: string; release: (listing?: unknown[]) => void }> = [];
  handler = (args: Record<string, unknown>) => {
    const path = String(args.path);
    if (this.fail) throw this.fail;
    const answer = this.listings[path];
    if (!answer) throw new CommandFailure("NOT_FOUND", "폴더가 없습니다.");
    if (!this.hold) return answer;
    const gate = deferred<unknown[]>();
    this.held.push({ path, release: (listing) => gate.resolve(listing ?? answer) });
    return gate.promise;
  };
}

async function openSidebar(lister: Lister): Promise<FakeApp> {
  const page = process.env.MINDLOFT_UI_SIDEBAR_PAGE;
  assert.ok(page, "scripts/test-ui.mjs builds the sidebar page");
  const app = await openApp({ list_folder: lister.handler }, { page });
  await app.page.waitForFunction(() => "sidebar" in window);
  return app;
}

const set = (page: Page, state: Partial<ShellState>) => page.evaluate((s) => (window as any).sidebar.set(s), state);
const events = (page: Page) => page.evaluate(() => (window as any).sidebar.events as Array<{ kind: string; value?: unknown }>);
const eventsOf = async (page: Page, kind: string) => (await events(page)).filter((e) => e.kind === kind).map((e) => e.value);
const row = (page: Page, path: string) => page.locator(`button[data-path="${path}"]`);
const focusedPath = (page: Page) => page.evaluate(() => (document.activeElement as HTMLElement | null)?.dataset?.path ?? null);
async function eventually(check: () => Promise<boolean>, what: string, timeoutMs = 5_000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
const listedPaths = (app: FakeApp, from: number) => app.callsOf("list_folder").slice(from).map((c) => String(c.args.path)).sort();

describe("loading", () => {
  test("every expanded folder is listed at once, in the listing's order and depth", async () => {
    const lister = new Lister();
    const app = await openSidebar(lister);
    const { page } = app;
    try {
      await set(page, { vault });
      await row(page, "다.md").waitFor();
      assert.deepEqual(
        await page.locator('[role="tree"] > li > button').evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.path)),
        ["공부", "가.md", "사이", "나.md", "다.md"],
      );
      assert.equal(await page.getByRole("tree").getAttribute("aria-label"), "노트");
      assert.deepEqual(app.callsOf("list_folder")[0]!.args, { vaultId: vault.vaultId, path: "" });

      lister.hold = true;
      let before = app.callsOf("list_folder").length;
      await row(page, "공부").click();
      await until(() => lister.held.length === 2, "both listings asked before either answers");
      assert.deepEqual(listedPaths(app, before), ["", "공부"]);
      // Until its listing arrives nothing shows under the folder; the root stays as it was.
      assert.equal(await page.locator('[role="group"]').count(), 0);
      assert.equal(await row(page, "가.md").count(), 1);
      for (const gate of lister.held.splice(0).reverse()) gate.release();
      await row(page, "공부/문법.md").waitFor();
      assert.equal(await row(page, "공부").getAttribute("style"), "padding-left: 24px;");
      assert.equal(await row(page, "공부/문법.md").getAttribute("style"), "padding-left: 40px;");
      assert.equal(await page.locator('li:has(> button[data-path="공부"])').getAttribute("aria-expanded"), "true");
      assert.deepEqual(await eventsOf(page, "folder"), ["공부"]);

      before = app.callsOf("list_folder").length;
      await row(page, "공부/깊은").click();
      await until(() => lister.held.length === 3, "three listings at once");
      assert.deepEqual(listedPaths(app, before), ["", "공부", "공부/깊은"]);
      for (const gate of lister.held.splice(0)) gate.release();
      await row(page, "공부/깊은/더깊은").waitFor();

      // Collapsing drops the folder's rows; its expanded sub-folder is still listed.
      before = app.callsOf("list_folder").length;
      await row(page, "공부").click();
      await until(() => lister.held.length === 2, "listings after collapsing");
      assert.deepEqual(listedPaths(app, before), ["", "공부/깊은"]);
      for (const gate of lister.held.splice(0)) gate.release();
      await row(page, "공부/문법.md").waitFor({ state: "detached" });
      assert.equal(await page.locator('li:has(> button[data-path="공부"])').getAttribute("aria-expanded"), "false");
    } finally {
      await app.close();
    }
  });

  test("an overtaken run is ignored; a failed one keeps the tree and reports once", async () => {
    const lister = new Lister();
    const app = await openSidebar(lister);
    const { page } = app;
    const refresh = page.getByRole("button", { name: "폴더 새로고침" });
    try {
      await set(page, { vault });
      await row(page, "다.md").waitFor();
      await eventually(async () => !(await refresh.isDisabled()), "loading ends");

      lister.hold = true;
      await set(page, { refreshCounter: 1 });
      await set(page, { refreshCounter: 2 });
      await until(() => lister.held.length === 2, "two runs");
      assert.equal(await refresh.isDisabled(), true, "disabled while loading");
      const [older, newer] = lister.held.splice(0);
      newer!.release([...fixture[""]!, note("라.md")]);
      await row(page, "라.md").waitFor();
      older!.release(fixture[""]);
      await page.waitForTimeout(100);
      assert.equal(await row(page, "라.md").count(), 1, "the older answer came last and was ignored");
      assert.equal(await refresh.isDisabled(), false);

      lister.hold = false;
      lister.fail = new CommandFailure("IO_ERROR", "폴더를 읽지 못했습니다.");
      const calls = app.callsOf("list_folder").length;
      await refresh.click();
      assert.equal((await eventsOf(page, "refresh")).length, 1);
      await set(page, { refreshCounter: 3 });
      await eventually(async () => (await eventsOf(page, "error")).length === 1, "error reported");
      assert.deepEqual(await eventsOf(page, "error"), ["폴더를 읽지 못했습니다."]);
      assert.equal(await row(page, "라.md").count(), 1, "the old tree stays");
      await page.waitForTimeout(200);
      assert.equal(app.callsOf("list_folder").length, calls + 1, "nothing retried");
      assert.equal(await refresh.isDisabled(), false);
    } finally {
      await app.close();
    }
  });
});

describe("keyboard and focus", () => {
  test("arrows open the neighbouring note, skip folders and stop at the ends", async () => {
    const app = await openSidebar(new Lister());
    const { page } = app;
    try {
      await set(page, { vault, activePath: "가.md" });
      await row(page, "가.md").focus();
      await page.keyboard.press("ArrowDown");
      await eventually(async () => (await focusedPath(page)) === "나.md", "focus follows the open note");
      await page.keyboard.press("ArrowDown");
      await eventually(async () => (await focusedPath(page)) === "다.md", "last note");
      await page.keyboard.press("ArrowDown");
      await page.keyboard.press("Shift+ArrowUp");
      await page.keyboard.press("Alt+ArrowUp");
      await page.keyboard.press("ArrowUp");
      await eventually(async () => (await focusedPath(page)) === "나.md", "back up");
      assert.deepEqual(await eventsOf(page, "file"), ["나.md", "다.md", "나.md"]);
      // On a folder row the arrows open nothing.
      await row(page, "사이").focus();
      await page.keyboard.press("ArrowDown");
      assert.equal((await eventsOf(page, "file")).length, 3);
    } finally {
      await app.close();
    }
  });

  test("focus returns to the open note's row once the shell is idle, unless it went elsewhere", async () => {
    const app = await openSidebar(new Lister());
    const { page } = app;
    try {
      await set(page, { vault, activePath: "나.md", opensNotes: false });
      await row(page, "나.md").focus();
      await page.keyboard.press("ArrowDown");
      assert.deepEqual(await eventsOf(page, "file"), ["다.md"]);
      // While the shell is busy (its rows disabled) the opened note's row waits for the focus.
      await set(page, { busy: true });
      await set(page, { activePath: "다.md" });
      await page.waitForTimeout(50);
      assert.notEqual(await focusedPath(page), "다.md");
      await set(page, { busy: false });
      await eventually(async () => (await focusedPath(page)) === "다.md", "restored after busy");

      await row(page, "가.md").click();
      assert.equal(await focusedPath(page), "가.md", "a click focuses the row");
      await page.getByRole("textbox", { name: "편집기" }).focus();
      await set(page, { activePath: "가.md" });
      await page.waitForTimeout(50);
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "편집기");
    } finally {
      await app.close();
    }
  });
});

describe("collapsing", () => {
  test("collapsing with a third-level folder selected selects its top-level folder", async () => {
    const app = await openSidebar(new Lister());
    const { page } = app;
    const collapse = page.getByRole("button", { name: "모두 접기" });
    try {
      await set(page, { vault });
      await row(page, "가.md").waitFor();
      assert.equal(await collapse.isDisabled(), true, "only the root is expanded");
      await row(page, "공부").click();
      await row(page, "공부/깊은").click();
      await row(page, "공부/깊은/더깊은").click();
      const empty = page.locator('li:has(> button[data-path="공부/깊은/더깊은"]) > .folder-empty');
      await empty.waitFor();
      assert.equal(await empty.textContent(), "비어 있음");
      assert.equal(await page.locator('li:has(> button[data-path="공부/깊은/더깊은"])').getAttribute("aria-selected"), "true");
      assert.ok((await row(page, "공부/깊은/더깊은").getAttribute("class"))!.split(" ").includes("active"));

      const calls = app.callsOf("list_folder").length;
      await collapse.click();
      await row(page, "공부/문법.md").waitFor({ state: "detached" });
      assert.deepEqual((await eventsOf(page, "folder")).at(-1), "공부");
      await page.locator('li[aria-selected="true"] > button[data-path="공부"]').waitFor();
      await until(() => app.callsOf("list_folder").length === calls + 1, "the root listed alone");
      assert.deepEqual(listedPaths(app, calls), [""]);
      assert.equal(await collapse.isDisabled(), true);

      // A top-level selection stays as it is.
      await row(page, "사이").click();
      await page.getByText("비어 있음").waitFor();
      const folderEvents = (await eventsOf(page, "folder")).length;
      await page.evaluate(() => (window as any).sidebar.collapseAll());
      await page.getByText("비어 있음").waitFor({ state: "detached" });
      assert.equal((await eventsOf(page, "folder")).length, folderEvents);
    } finally {
      await app.close();
    }
  });
});

describe("marks and states", () => {
  test("busy, dirty and open marks, empty texts, search and footer", async () => {
    const lister = new Lister();
    const app = await openSidebar(lister);
    const { page } = app;
    const sidebar = page.getByRole("complementary", { name: "폴더 탐색" });
    try {
      await page.getByText("폴더를 열면 하위 폴더와").waitFor();
      assert.equal(await sidebar.locator(".folder-empty").innerText(), "폴더를 열면 하위 폴더와\nMarkdown 파일이 표시됩니다.");
      assert.equal(await page.getByRole("button", { name: "새 메모" }).isDisabled(), true, "no vault, no new note");

      await set(page, { vault, activePath: "가.md", dirty: ["나.md"] });
      await row(page, "가.md").waitFor();
      assert.equal(await page.locator(".dirty-dot").count(), 1);
      const dot = row(page, "나.md").locator(".dirty-dot");
      assert.equal(await dot.textContent(), "●");
      assert.equal(await dot.getAttribute("aria-label"), "미저장");
      assert.equal(await page.locator('li:has(> button[data-path="가.md"])').getAttribute("aria-selected"), "true");
      assert.equal(await row(page, "가.md").getAttribute("class"), "side-row file-row note-row active");
      assert.equal(await row(page, "나.md").getAttribute("class"), "side-row file-row note-row");
      assert.equal(await page.locator(".folder-root-row .side-row.strong.active").textContent(), "노트");

      await set(page, { busy: true });
      for (const button of await page.locator(".sidebar-scroll button, .folder-root-row button").all()) {
        assert.equal(await button.isDisabled(), true);
      }
      assert.equal(await page.getByRole("button", { name: "폴더 열기" }).isDisabled(), true);
      assert.equal(await page.getByRole("button", { name: "새 메모" }).isDisabled(), true);
      assert.equal(await page.getByRole("button", { name: "설정" }).isDisabled(), false);
      await set(page, { busy: false });

      for (const [name, kind] of [["폴더 열기", "open"], ["새 메모", "new"], ["설정", "settings"]] as const) {
        await page.getByRole("button", { name }).click();
        assert.equal((await eventsOf(page, kind)).length, 1, name);
      }
      await page.locator(".folder-root-row .side-row").click();
      assert.deepEqual((await eventsOf(page, "folder")).at(-1), "");

      // The full name shows as a tooltip only on a row that cuts it off.
      await row(page, "공부").click();
      const long = fixture["공부"]![2] as { path: string; name: string };
      await row(page, long.path).hover();
      assert.equal(await row(page, long.path).getAttribute("title"), long.name);
      await row(page, "공부/문법.md").hover();
      assert.equal(await row(page, "공부/문법.md").getAttribute("title"), null);

      // The search field takes focus with its text selected on each request.
      await set(page, { searchFocusCounter: 1 });
      assert.deepEqual(
        await page.evaluate(() => {
          const input = document.activeElement as HTMLInputElement;
          return [input.className, input.selectionStart, input.selectionEnd];
        }),
        ["sidebar-search-input", 0, 3],
      );
      await set(page, { searchActive: true });
      assert.equal(await page.locator(".folder-root-row").count(), 0);
      assert.equal(await page.getByRole("navigation", { name: "Markdown 폴더 트리" }).isHidden(), true);
      await set(page, { searchActive: false });
      await row(page, "가.md").waitFor();

      // Another vault with an empty root: a fresh tree with the two-line text.
      lister.listings = { "": [] };
      await set(page, { vault: { vaultId: "d".repeat(64), name: "빈 폴더" }, activePath: null, dirty: [] });
      await page.getByText("Markdown 파일이 없습니다.").waitFor();
      assert.equal(await sidebar.locator(".folder-empty").innerText(), "Markdown 파일이 없습니다.\n새 메모를 만들어 보세요.");
    } finally {
      await app.close();
    }
  });
});

describe("long listings", () => {
  test("render the rows in view, in order, and bring the open note's row into view", async () => {
    const lister = new Lister();
    const big = Array.from({ length: 1000 }, (_, i) => note(`큰/노트 ${String(i).padStart(4, "0")}.md`));
    lister.listings = { "": [folder("큰"), note("가.md")], 큰: big };
    const app = await openSidebar(lister);
    const { page } = app;
    const rendered = () =>
      page.locator('[role="group"] > [role="treeitem"] > button').evaluateAll((rows) => rows.map((r) => (r as HTMLElement).dataset.path!));
    const scroller = page.locator(".sidebar-scroll");
    try {
      await set(page, { vault, opensNotes: false });
      await row(page, "큰").click();
      await row(page, big[0]!.path).waitFor();
      let paths = await rendered();
      assert.ok(paths.length > 20 && paths.length < 200, `${paths.length} rows rendered`);
      assert.deepEqual(paths, big.slice(0, paths.length).map((e) => e.path));
      assert.equal(await page.locator('li:has(> button[data-path="큰/노트 0000.md"])').getAttribute("aria-setsize"), "1000");
      // The last root entry sits below the whole listing's height.
      assert.ok((await row(page, "가.md").count()) === 0 || (await scroller.evaluate((e) => e.scrollHeight)) >= 1002 * 28);

      await scroller.evaluate((e) => (e.scrollTop = e.scrollHeight));
      await row(page, "가.md").waitFor();
      await row(page, big[999]!.path).waitFor();
      paths = await rendered();
      assert.deepEqual(paths, big.slice(1000 - paths.length).map((e) => e.path));
      const [box, view] = [await row(page, big[999]!.path).boundingBox(), await scroller.boundingBox()];
      assert.ok(box!.y >= view!.y && box!.y + box!.height <= view!.y + view!.height, "the last row is in view");

      await row(page, "가.md").click();
      await set(page, { activePath: big[400]!.path });
      await eventually(async () => (await focusedPath(page)) === big[400]!.path, "the far row focused");
      const far = (await row(page, big[400]!.path).boundingBox())!;
      assert.ok(far.y >= view!.y && far.y + far.height <= view!.y + view!.height, "the focused row is in view");
    } finally {
      await app.close();
    }
  });
});
