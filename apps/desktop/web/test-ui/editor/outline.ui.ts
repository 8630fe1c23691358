// The outline panel beside the rich editor: the active heading follows scrolling, jumps, keys.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import type { Browser, Page } from "playwright-core";
import { openPage } from "./harness";

let browser: Browser;
let page: Page;
before(async () => ({ browser, page } = await openPage()));
after(async () => browser?.close());

const filler = Array.from({ length: 40 }, (_, i) => `문단 ${i}`).join("\n\n");
const note = `# 처음\n\n${filler}\n\n## 같은\n\n${filler}\n\n## 같은\n\n${filler}\n\n###### 깊은\n\n${filler}\n`;
const activeText = () => page.evaluate(() => document.querySelector(".outline-item.active")?.textContent ?? null);

test("jumping pins the heading and scrolls it 16 px below the top; scrolling by hand follows the reading line", async () => {
  await page.evaluate((t) => (window as any).harness.mountOutline(t), note);
  assert.deepEqual(await page.$$eval(".outline-item", (items) => items.map((i) => [i.textContent, (i as HTMLElement).style.paddingLeft])), [
    ["처음", "8px"],
    ["같은", "22px"],
    ["같은", "22px"],
    ["깊은", "50px"],
  ]);
  await page.waitForFunction(() => document.querySelector(".outline-item.active")?.textContent === "처음");

  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.locator(".outline-item").nth(2).click();
  const offset = await page.evaluate(() => {
    const area = document.querySelector(".document-scroll")!;
    const heading = area.querySelectorAll(".ProseMirror h2")[1]!;
    return heading.getBoundingClientRect().top - area.getBoundingClientRect().top;
  });
  assert.ok(Math.abs(offset - 16) <= 1, `heading at ${offset}px`);
  assert.equal(await page.getAttribute(".outline-item.active", "aria-current"), "true");
  assert.equal(await page.locator(".outline-item").nth(2).getAttribute("class"), "outline-item active");

  // A wheel turn unpins; the active entry is then the last heading above the reading line.
  await page.hover(".document-scroll");
  await page.mouse.wheel(0, 10_000_000);
  await page.waitForFunction(() => document.querySelector(".outline-item.active")?.textContent === "깊은");
  await page.evaluate(() => document.querySelector(".document-scroll")!.scrollTo({ top: 0 }));
  await page.waitForFunction(() => document.querySelector(".outline-item.active")?.textContent === "처음");
});

test("arrow keys, Home and End move between items; Escape closes; no headings has its text", async () => {
  await page.evaluate((t) => (window as any).harness.mountOutline(t), note);
  const focused = () => page.evaluate(() => [...document.querySelectorAll(".outline-item")].indexOf(document.activeElement!));
  await page.waitForFunction(() => document.querySelector(".outline-item.active") !== null);
  assert.deepEqual(await page.$$eval(".outline-item", (items) => items.map((i) => (i as HTMLElement).tabIndex)), [0, -1, -1, -1]);
  await page.focus(".outline-item");
  await page.keyboard.press("ArrowUp");
  assert.equal(await focused(), 0);
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), 1);
  await page.keyboard.press("End");
  assert.equal(await focused(), 3);
  await page.keyboard.press("ArrowDown");
  assert.equal(await focused(), 3);
  await page.keyboard.press("Home");
  assert.equal(await focused(), 0);
  await page.keyboard.press("Escape");
  assert.equal(await page.$(".outline-panel"), null);

  await page.evaluate(() => (window as any).harness.mountOutline("본문뿐입니다.\n"));
  assert.equal(await page.textContent(".outline-empty"), "이 메모에 제목이 없습니다");
  assert.equal(await page.getAttribute(".outline-panel", "aria-label"), "문서 목차");
  assert.equal(await activeText(), null);
});

test("in a long note every heading is found at about its place: a jump far down lands on it, drawn", async () => {
  const long = Array.from({ length: 200 }, (_, i) => `## 구간 ${i}\n\n${"문단 내용 ".repeat(15)}${i}\n\n- 항목 ${i}`).join("\n\n");
  // The panel scrolls on its own, as beside the editor in the window: a click on an item moves nothing else.
  const panelStyle = await page.addStyleTag({ content: ".outline-panel { flex: none; width: 240px; height: 600px; overflow: auto }" });
  await page.evaluate((t) => (window as any).harness.mountOutline(t), long);
  assert.equal(await page.locator(".outline-item").count(), 200);
  assert.equal(await page.locator(".ProseMirror h2").count(), 200);
  await page.emulateMedia({ reducedMotion: "reduce" });
  await page.locator(".outline-item").nth(150).click();
  await page.waitForFunction(() => {
    const area = document.querySelector(".document-scroll")!.getBoundingClientRect();
    const heading = [...document.querySelectorAll(".ProseMirror h2")][150]!;
    const r = heading.getBoundingClientRect();
    return heading.textContent === "구간 150" && heading.nextElementSibling?.tagName === "P" && r.top >= area.top && r.bottom <= area.bottom;
  });
  assert.equal(await activeText(), "구간 150");
  await panelStyle.evaluate((el) => (el as Element).remove());
});
