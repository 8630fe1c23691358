// The source editor in headless Chromium: the mode boundary, line endings, undo, lines, search texts.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser, Page } from "playwright-core";
import { openPage } from "./harness";

let browser: Browser;
let page: Page;
before(async () => ({ browser, page } = await openPage()));
after(async () => browser?.close());

const mount = (text: string) => page.evaluate((t) => (window as any).harness.mount(t, { mode: "source" }), text);
const flush = () => page.evaluate(() => (window as any).harness.source().flush());
const lastReport = () => page.evaluate(() => (window as any).harness.events.filter((e: { kind: string }) => e.kind === "change").at(-1)?.value as string | undefined);
/** Applies a change to the code editor as typing would: {from, to, insert} in visible positions. */
const change = (from: number, to: number, insert: string) =>
  page.evaluate(([f, t, i]) => (window as any).harness.view().dispatch({ changes: { from: f, to: t, insert: i }, userEvent: "input.type" }), [from, to, insert] as const);
const cmd = (name: "undo" | "redo") => page.click(`.source-toolbar button[aria-label="${name === "undo" ? "실행 취소" : "다시 실행"}"]`);

test("5 MiB of UTF-8 opens as source; one byte less in the rich editor (Hangul counts three)", async () => {
  const modes = await page.evaluate(() => {
    const exact = "가".repeat(1_747_626) + "ab"; // 5,242,878 + 2 bytes
    return [(window as any).harness.editorMode(exact), (window as any).harness.editorMode(exact.slice(0, -1)), (window as any).harness.editorMode("😀".repeat(1_310_720))];
  });
  assert.deepEqual(modes, ["source", "rich", "source"]);
  const mounted = await page.evaluate(() => (window as any).harness.mount(("가나다라 마바사\r\n").repeat(262_144)));
  assert.equal(mounted.mode, "source");
  assert.equal(await page.textContent(".source-size-notice"), "5 MiB 이상 문서는 원문으로 엽니다. 편집하고 저장할 수 있습니다.");
});

test("line endings: CRLF notes stay CRLF, mixed notes keep each line's, undo gives the exact bytes back", async () => {
  const cases: Array<[note: string, edit: [number, number, string], expected: string]> = [
    ["하나\r\n둘\r\n셋\r\n", [2, 2, "!\n새 줄"], "하나!\r\n새 줄\r\n둘\r\n셋\r\n"],
    ["lf\ncrlf\r\nlf\nend", [10, 10, "\n"], "lf\ncrlf\r\nlf\r\n\nend"],
    ["a\r\nb\nc", [1, 2, ""], "ab\nc"], // joining lines drops the break that was removed
    ["lone\rcr\nx", [4, 4, "?"], "lone?\rcr\nx"], // a lone CR is part of its line
  ];
  for (const [note, [from, to, insert], expected] of cases) {
    await mount(note);
    await change(from, to, insert);
    assert.equal(await flush(), true);
    assert.equal(await lastReport(), expected, JSON.stringify(note));
    await cmd("undo");
    assert.equal(await flush(), true);
    assert.equal(await lastReport(), note, `undo of ${JSON.stringify(note)}`);
    await cmd("redo");
    assert.equal(await flush(), true);
    assert.equal(await lastReport(), expected, `redo of ${JSON.stringify(note)}`);
  }
});

test("typing is reported after the pause; jumpToLine is clamped; current line follows", async () => {
  await mount("첫 줄\r\n둘째 줄\r\n셋째 줄");
  await page.click(".cm-content");
  await page.keyboard.press("Control+End");
  await page.keyboard.press("Enter");
  await page.keyboard.type("넷");
  await page.waitForFunction(() => (window as any).harness.events.some((e: { kind: string }) => e.kind === "change"), undefined, { timeout: 1500 });
  assert.equal(await lastReport(), "첫 줄\r\n둘째 줄\r\n셋째 줄\r\n넷");
  for (const [asked, expected] of [[0, 1], [2, 2], [99, 4]] as const) {
    await page.evaluate((n) => (window as any).harness.source().jumpToLine(n), asked);
    assert.equal(await page.evaluate(() => (window as any).harness.source().currentLine()), expected, `jumpToLine(${asked})`);
  }
});

test("the search panel speaks Korean", async () => {
  await mount("찾을 글");
  await page.click(".cm-content");
  await page.keyboard.press("Control+f");
  await page.waitForSelector(".cm-search");
  assert.equal(await page.getAttribute(".cm-search input[name=search]", "placeholder"), "찾기");
  assert.equal(await page.getAttribute(".cm-search input[name=replace]", "placeholder"), "바꿀 내용");
  const buttons = await page.$$eval(".cm-search button", (list) => list.map((b) => b.textContent));
  for (const text of ["다음", "이전", "전체 선택", "바꾸기", "모두 바꾸기"]) assert.ok(buttons.includes(text), `${text} in ${buttons.join(",")}`);
  assert.equal(await page.getAttribute(".cm-search button[name=close]", "aria-label"), "찾기 닫기");
});
