// The rich editor mounted in headless Chromium: reporting, composition, menus, Tab, tables, images, find.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import type { Browser, CDPSession, Page } from "playwright-core";
import { openPage } from "./harness";

let browser: Browser;
let page: Page;
let cdp: CDPSession;

before(async () => {
  ({ browser, page } = await openPage());
  cdp = await page.context().newCDPSession(page);
});
after(async () => browser?.close());

type Event = { kind: string; value: unknown; at: number };
const H = "(window as any).harness";

async function mount(text: string, options: { pendingListener?: boolean } = {}) {
  await page.evaluate(([t, o]) => (window as any).harness.mount(t, o), [text, options] as const);
}
const events = (): Promise<Event[]> => page.evaluate(() => [...(window as any).harness.events]);
const changes = async () => (await events()).filter((e) => e.kind === "change");
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
/** Runs a command on the mounted Tiptap editor inside the page. */
const onEditor = <T>(fn: string, arg?: unknown): Promise<T> =>
  page.evaluate(([source, a]) => new Function("editor", "arg", `return (${source})(editor, arg)`)((window as any).harness.editor(), a), [fn, arg] as const);
const flush = () => page.evaluate(() => (window as any).harness.rich().flush());
const button = (label: string) => page.locator(`.editor-toolbar button[aria-label="${label}"]`);

const focused = () => page.waitForFunction(() => document.activeElement?.classList.contains("rich-editor"));

async function cursorAtEndOf(text: string) {
  await onEditor(
    `(e, needle) => { let at = -1; e.state.doc.descendants((n, pos) => { if (at < 0 && n.isText && n.text.includes(needle)) at = pos + n.text.indexOf(needle) + needle.length; }); e.view.focus(); e.commands.setTextSelection(at); }`,
    text,
  );
  await focused();
}
async function select(text: string) {
  await onEditor(
    `(e, needle) => { let at = -1; e.state.doc.descendants((n, pos) => { if (at < 0 && n.isText && n.text.includes(needle)) at = pos + n.text.indexOf(needle); }); e.view.focus(); e.commands.setTextSelection({ from: at, to: at + needle.length }); }`,
    text,
  );
  await focused();
}

describe("reporting", () => {
  test("an untouched note reports nothing, and its bytes stay when asked to flush", async () => {
    for (const note of ["* 하나\r\n* 둘\r\n", "문단\n\n```js\nlet a = 1;\n```", "---\ntitle: 제목\n---\n__굵게__ 1) 항목"]) {
      await mount(note);
      await page.click(".rich-editor");
      await page.keyboard.press("ArrowDown");
      await sleep(350);
      assert.equal(await flush(), true);
      const seen = await events();
      assert.deepEqual(seen.filter((e) => e.kind === "change" && e.value !== note), [], JSON.stringify(note));
      assert.equal(seen.filter((e) => e.kind === "pending" && e.value === true).length, 0, JSON.stringify(note));
    }
  });

  test("typing reports at the deadline while it goes on and 300 ms after the last key", async () => {
    await mount("시작");
    await cursorAtEndOf("시작");
    const typed = "가".repeat(0) + "abcdefghijklmnopqrstuvwxy"; // 25 keys, 100 ms apart
    await page.keyboard.type(typed, { delay: 100 });
    await sleep(450);
    const seen = await events();
    const firstPending = seen.find((e) => e.kind === "pending" && e.value === true)!;
    const reports = seen.filter((e) => e.kind === "change");
    assert.equal(reports.length, 2, JSON.stringify(reports));
    const deadline = reports[0]!.at - firstPending.at;
    assert.ok(deadline >= 1950 && deadline < 2250, `first report after ${deadline} ms`);
    assert.equal(reports[1]!.value, `시작${typed}`);
    assert.equal(seen.at(-1)!.kind, "pending");
    assert.equal(seen.at(-1)!.value, false);
  });

  test("front matter keeps its bytes; editing one word changes only that word", async () => {
    const note = "---\ntitle: 회의\ntags: [a, b]\n---\n# 회의록\n\n오늘은 사과를 샀다.\n\n- 항목 하나\n- 항목 둘";
    await mount(note);
    await page.evaluate(() => document.querySelector(".document-metadata button")?.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    await page.hover(".document-metadata button");
    await page.waitForSelector(".document-metadata-tooltip pre");
    assert.equal(await page.textContent(".document-metadata-tooltip pre"), "---\ntitle: 회의\ntags: [a, b]\n---\n");
    await select("사과");
    await page.keyboard.type("배");
    assert.equal(await flush(), true);
    assert.equal((await changes()).at(-1)!.value, note.replace("사과", "배"));
    await mount("본문만");
    assert.equal(await page.locator(".document-metadata").count(), 0);
  });
});

describe("composition", () => {
  test("nothing is reported while composing; the text follows 20 ms after the end", async () => {
    await mount("한글", { pendingListener: false });
    await cursorAtEndOf("한글");
    await cdp.send("Input.imeSetComposition", { text: "ㅎ", selectionStart: 1, selectionEnd: 1 });
    await cdp.send("Input.imeSetComposition", { text: "하", selectionStart: 1, selectionEnd: 1 });
    await sleep(400);
    assert.deepEqual(await changes(), []);
    const ended = await page.evaluate(() => performance.now());
    await cdp.send("Input.insertText", { text: "한" });
    await page.waitForFunction(() => (window as any).harness.events.some((e: Event) => e.kind === "change"));
    const report = (await changes())[0]!;
    assert.equal(report.value, "한글한");
    assert.ok(report.at - ended < 200, `reported ${report.at - ended} ms after the end`);
    const composing = (await events()).filter((e) => e.kind === "composing").map((e) => e.value);
    assert.deepEqual(composing, [true, false]);
    assert.equal(await flush(), true);
  });

  test("bold pressed during composition applies when it ends, and not when that takes over a second", async () => {
    // A real composition: pressing the button blurs the editor, which commits it.
    await mount("가나", { pendingListener: false });
    await cursorAtEndOf("가나");
    await cdp.send("Input.imeSetComposition", { text: "한", selectionStart: 1, selectionEnd: 1 });
    await page.waitForFunction(() => (window as any).harness.events.some((e: Event) => e.kind === "composing"));
    assert.equal(await flush(), false, "flush refuses while composing");
    await button("굵게").click();
    await sleep(80);
    await page.keyboard.type("b");
    assert.equal(await flush(), true);
    assert.equal((await changes()).at(-1)!.value, "가나한**b**");

    // A composition that outlives the blur: the queued action expires after 1,000 ms.
    for (const [wait, expected] of [[100, "가나**b**"], [1200, "가나b"]] as const) {
      await mount("가나", { pendingListener: false });
      await cursorAtEndOf("가나");
      const fire = (type: string) => page.evaluate((t) => document.querySelector(".rich-editor")!.dispatchEvent(new CompositionEvent(t, { data: "" })), type);
      await fire("compositionstart");
      await button("굵게").click();
      await sleep(wait);
      await fire("compositionend");
      await sleep(120);
      await page.keyboard.type("b");
      assert.equal(await flush(), true);
      assert.equal((await changes()).at(-1)!.value, expected, `composition of ${wait} ms`);
    }
  });
});

describe("menus", () => {
  test("right click: the selection menu over text, nothing at all in a code block", async () => {
    await mount("문단 글자\n\n```\n코드 글자\n```");
    const rightClick = async (word: string) => {
      await select(word);
      const box = await onEditor<{ x: number; y: number }>(
        `(e) => { const c = e.view.coordsAtPos(e.state.selection.from + 1); return { x: c.left, y: c.top + 4 }; }`,
      );
      await page.evaluate(() => {
        (window as any).lastContext = null;
        window.addEventListener("contextmenu", (ev) => ((window as any).lastContext = ev), { once: true });
      });
      await page.mouse.click(box.x, box.y, { button: "right" });
      return page.evaluate(() => Boolean((window as any).lastContext?.defaultPrevented));
    };
    assert.equal(await rightClick("코드"), true);
    assert.equal(await page.locator(".selection-menu").count(), 0);
    assert.equal(await rightClick("문단"), true);
    assert.equal(await page.locator(".selection-menu").count(), 1);
    await page.locator('.selection-menu button[aria-label="굵게"]').click();
    assert.equal(await page.locator(".selection-menu").count(), 0);
    assert.equal(await flush(), true);
    assert.match(String((await changes()).at(-1)!.value), /^\*\*문단\*\* 글자/);
  });
});

describe("Tab and tables", () => {
  test("Tab indents a paragraph up to 8 levels, moves between table cells, indents code lines", async () => {
    await mount("문단\n\n| a | b |\n| --- | --- |\n| c | d |\n\n```\none\ntwo\nthree\n```");
    await cursorAtEndOf("문단");
    for (let i = 0; i < 10; i++) await page.keyboard.press("Tab");
    assert.equal(await onEditor(`(e) => e.state.doc.firstChild.attrs.indent`), 8);
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("rich-editor")), true);
    await page.keyboard.press("Shift+Tab");
    assert.equal(await onEditor(`(e) => e.state.doc.firstChild.attrs.indent`), 7);

    await cursorAtEndOf("a");
    await page.keyboard.press("Tab");
    assert.equal(await onEditor(`(e) => e.state.selection.$from.parent.textContent`), "b");

    await onEditor(`(e) => { let p = -1; e.state.doc.descendants((n, pos) => { if (n.type.name === "codeBlock") p = pos; }); e.commands.setTextSelection({ from: p + 2, to: p + 1 + "one\\ntw".length }); }`);
    await page.keyboard.press("Tab");
    assert.equal(await onEditor(`(e) => { let t = ""; e.state.doc.descendants((n) => { if (n.type.name === "codeBlock") t = n.textContent; }); return t; }`), "    one\n    two\nthree");
    assert.equal(await onEditor(`(e) => e.state.doc.textBetween(e.state.selection.from, e.state.selection.to, "\\n")`), "ne\n    tw");
    await page.keyboard.press("Shift+Tab");
    assert.equal(await onEditor(`(e) => { let t = ""; e.state.doc.descendants((n) => { if (n.type.name === "codeBlock") t = n.textContent; }); return t; }`), "one\ntwo\nthree");
  });

  test("the header row can neither be deleted nor get a row above it", async () => {
    await mount("| 머리 | 줄 |\n| --- | --- |\n| 몸 | 통 |");
    await page.locator('.editor-toolbar button[aria-label="표"]').click();
    await cursorAtEndOf("머리");
    const item = (label: string) => page.locator(`.editor-toolbar [role=menuitem]:text-is("${label}")`);
    assert.equal(await item("행 삭제").isDisabled(), true);
    assert.equal(await item("위에 행 추가").isDisabled(), true);
    assert.equal(await onEditor(`(e) => e.commands.deleteRow()`), false);
    await cursorAtEndOf("몸");
    assert.equal(await item("행 삭제").isDisabled(), false);
    assert.equal(await item("위에 행 추가").isDisabled(), false);
  });
});

describe("images and links", () => {
  test("the session store refuses large, unknown and over-limit images", async () => {
    await mount("그림");
    const result = await page.evaluate(async () => {
      const store = (window as any).harness.store();
      const file = (name: string, bytes: Uint8Array<ArrayBuffer>) => new File([bytes], name);
      const png = (size: number) => {
        const b = new Uint8Array(size);
        b.set([137, 80, 78, 71]);
        return b;
      };
      const attempt = async (f: File) => {
        try {
          return (await store.add(f)).path as string;
        } catch (e) {
          return `! ${(e as Error).message}`;
        }
      };
      const out: string[] = [];
      out.push(await attempt(file("big.png", png(6_000_000))));
      out.push(await attempt(file("fake.png", new TextEncoder().encode("not an image"))));
      out.push(await attempt(file("photo.jpg", new Uint8Array([255, 216, 255, 0]))));
      for (let i = 0; i < 4; i++) out.push(await attempt(file(`p${i}.png`, png(5_242_880))));
      out.push(await attempt(file("fills.png", png(5_242_876)))); // exactly 25 MiB in all
      out.push(await attempt(file("over.png", png(4))));
      store.dispose();
      for (let i = 0; i < 30; i++) await attempt(file(`s${i}.png`, png(10)));
      out.push(await attempt(file("thirty-one.png", png(10))));
      return out;
    });
    assert.equal(result[0], "! 이미지는 5 MiB 이하로 선택하세요.");
    assert.equal(result[1], "! PNG, JPEG, GIF, WebP 이미지 파일을 선택하세요.");
    assert.match(result[2]!, /^assets\/[0-9a-f-]{36}\.jpg$/);
    assert.match(result[7]!, /^assets\/.*\.png$/);
    assert.equal(result[8], "! 이번 세션의 이미지 한도(30개, 25 MiB)에 도달했습니다.");
    assert.equal(result[9], "! 이번 세션의 이미지 한도(30개, 25 MiB)에 도달했습니다.");
  });

  test("the image dialog takes a picked JPEG; a web image shows a card and is never fetched", async () => {
    const requests: string[] = [];
    page.on("request", (r) => requests.push(r.url()));
    await mount("웹 그림 ![로고](https://example.com/logo.png)\n\n끝");
    assert.equal(await page.textContent(".image-reference .image-reference-label"), "이미지 · 로고");
    assert.equal(await page.textContent(".image-reference .image-reference-path"), "https://example.com/logo.png");
    assert.deepEqual(requests.filter((u) => u.includes("example.com")), []);
    await cursorAtEndOf("끝");
    await button("이미지 추가").click();
    await page.setInputFiles('input[aria-label="이미지 파일 선택"]', { name: "사진.jpg", mimeType: "image/jpeg", buffer: Buffer.from([255, 216, 255, 224, 0]) });
    await page.waitForFunction(() => (document.querySelector('input[aria-label="이미지 경로"]') as HTMLInputElement).value.startsWith("assets/"));
    assert.match(await page.inputValue('input[aria-label="이미지 경로"]'), /^assets\/[0-9a-f-]{36}\.jpg$/);
    assert.equal(await page.inputValue('input[aria-label="이미지 설명"]'), "사진.jpg");
    await page.click('[role=dialog] button:text-is("적용")');
    assert.equal(await page.locator(".image-preview img").count(), 1);
    assert.equal(await flush(), true);
    assert.match(String((await changes()).at(-1)!.value), /끝!\[사진\.jpg\]\(<assets\/[0-9a-f-]{36}\.jpg>\)$/);
  });

  test("the link dialog refuses an absolute path and takes a relative note and an anchor", async () => {
    await mount("링크 글자");
    for (const [href, ok] of [["/etc/passwd", false], ["./다른 노트.md", true], ["#제목", true]] as const) {
      await select("글자");
      await button("링크").click();
      await page.fill('input[aria-label="링크 주소"]', href);
      await page.click('[role=dialog] button:text-is("적용")');
      const error = await page.locator("[role=dialog] [role=alert]").count();
      assert.equal(error === 0, ok, href);
      if (!ok) {
        assert.equal(await page.textContent("[role=dialog] [role=alert]"), "웹 주소, 이메일, 상대 문서 경로 또는 #제목 링크를 입력하세요.");
        await page.click('[role=dialog] button:text-is("취소")');
      }
    }
    assert.equal(await flush(), true);
    assert.equal((await changes()).at(-1)!.value, "링크 [글자](#제목)");
  });
});

describe("find and replace", () => {
  const count = () => page.textContent(".find-count");
  const query = async (text: string) => {
    await page.fill('input[aria-label="찾을 내용"]', text);
  };

  test("counts, steps, keeps its place through typing, replaces all as one undo step", async () => {
    await mount("사과 하나, Apple 사과 둘\n\n사과 셋 a.b a*b");
    await page.click(".rich-editor");
    await page.keyboard.press("Control+f");
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "찾을 내용");
    await query("사과");
    assert.equal(await count(), "1 / 3");
    await page.keyboard.press("Enter");
    assert.equal(await count(), "2 / 3");
    // Typing before the active match keeps it active.
    await cursorAtEndOf("하나");
    await page.keyboard.type("!");
    assert.equal(await count(), "2 / 3");
    assert.equal(await page.locator(".find-match").count(), 3);
    assert.equal(await page.textContent(".find-match-current"), "사과");

    await page.click('button[aria-label="바꾸기 펼치기"]');
    await page.fill('input[aria-label="바꿀 내용"]', "배");
    await page.click('button:text-is("모두 바꾸기")');
    assert.equal(await count(), "결과 없음");
    await onEditor(`(e) => e.commands.undo()`);
    assert.equal(await onEditor(`(e) => e.state.doc.textContent`), "사과 하나!, Apple 사과 둘사과 셋 a.b a*b");
    await onEditor(`(e) => e.commands.undo()`);
    assert.equal(await onEditor(`(e) => e.state.doc.textContent`), "사과 하나, Apple 사과 둘사과 셋 a.b a*b");
  });

  test("literal, case and atoms", async () => {
    await mount("Apple apple APPLE a.b axb a*b aab\n\n사![그림](x.png)과 사과");
    await page.click(".rich-editor");
    await page.keyboard.press("Control+f");
    for (const [q, expected] of [["apple", "1 / 3"], ["a.b", "1 / 1"], ["a*b", "1 / 1"], ["사과", "1 / 1"], ["없다", "결과 없음"]] as const) {
      await query(q);
      assert.equal(await count(), expected, q);
    }
    await page.check('label:has-text("대소문자") input');
    await query("apple");
    assert.equal(await count(), "1 / 1");
    await page.keyboard.press("Escape");
    assert.equal(await page.locator(".editor-find-panel").count(), 0);
    assert.equal(await page.locator(".find-match").count(), 0);
  });

  test("an empty replacement deletes; a line break is refused; reveal opens with a text", async () => {
    await mount("지울 말 남을 말 지울 말");
    await page.evaluate(() => (window as any).harness.rich().reveal("지울 "));
    await page.waitForSelector(".editor-find-panel");
    assert.equal(await page.inputValue('input[aria-label="찾을 내용"]'), "지울 ");
    assert.equal(await count(), "1 / 2");
    assert.equal(await onEditor(`(e) => e.commands.replaceMatches("줄\\n바꿈", true)`), false);
    await page.click('button[aria-label="바꾸기 펼치기"]');
    await page.click('button:text-is("모두 바꾸기")');
    assert.equal(await onEditor(`(e) => e.state.doc.textContent`), "말 남을 말 말");
  });
});

describe("note text in the page", () => {
  test("HTML of a note never runs or loads: preserved blocks show only their preview text", async () => {
    const requests: string[] = [];
    page.on("request", (r) => requests.push(r.url()));
    const note = '<div onclick="x()"><img src="nothere.png" onerror="window.pwned = 1"></div>\n\n문단 <span onmouseover="window.pwned = 2">말</span> <img src="local.png" alt="그림">';
    await mount(note);
    await sleep(200);
    assert.equal(await page.evaluate(() => (window as any).pwned), undefined);
    assert.deepEqual(requests.filter((u) => u.includes("nothere") || u.includes("local.png")), []);
    assert.equal(await page.locator(".rich-editor [onerror], .rich-editor [onclick], .rich-editor [onmouseover]").count(), 0);
    assert.equal(await page.locator(".rich-editor img:not(.ProseMirror-separator)").count(), 0);
    assert.equal(await flush(), true);
    assert.deepEqual((await changes()).filter((e) => e.value !== note), []);
  });

  test("wiki links are marked as they are typed and unmarked when a bracket goes", async () => {
    await mount("앞");
    await cursorAtEndOf("앞");
    await page.keyboard.type(" [[회의록]] 뒤");
    assert.equal(await page.textContent(".rich-editor [data-wiki-link]"), "[[회의록]]");
    await cursorAtEndOf("[[");
    await page.keyboard.press("Backspace");
    assert.equal(await page.locator(".rich-editor [data-wiki-link]").count(), 0);
    assert.equal(await flush(), true);
    assert.equal((await changes()).at(-1)!.value, "앞 \\[회의록\\]\\] 뒤");
  });

  test("a code block in a language outside the picker lists it and is highlighted by detection", async () => {
    await mount("```kotlin\nfun main() { val x = \"a\"; return }\n```");
    // The list is built once the block is in view.
    await page.waitForFunction(() => document.querySelectorAll('select[aria-label="코드 언어"] option').length > 2);
    const options = await page.$$eval('select[aria-label="코드 언어"] option', (list) => list.map((o) => (o as HTMLOptionElement).value));
    assert.deepEqual(options.slice(0, 3), ["", "kotlin", "text"]);
    assert.equal(await page.inputValue('select[aria-label="코드 언어"]'), "kotlin");
    assert.ok((await page.locator(".markdown-code-block code [class^=hljs-]").count()) > 0);
    await page.selectOption('select[aria-label="코드 언어"]', "python");
    assert.equal(await flush(), true);
    assert.equal((await changes()).at(-1)!.value, "```python\nfun main() { val x = \"a\"; return }\n```");
  });

  test("code typed into a block is highlighted after the keystroke; text being composed only once composition ends", async () => {
    const keywords = () => page.$$eval(".markdown-code-block code .hljs-keyword", (list) => list.map((e) => e.textContent));
    await mount("```js\nlet a = 1;\n```", { pendingListener: false });
    await page.waitForFunction(() => document.querySelector(".markdown-code-block code .hljs-keyword"));
    await cursorAtEndOf("1;");
    await page.keyboard.type(" return");
    await page.waitForFunction(() => [...document.querySelectorAll(".markdown-code-block code .hljs-keyword")].some((e) => e.textContent === "return"));
    assert.deepEqual(await keywords(), ["let", "return"]);

    await page.keyboard.type(" ");
    await cdp.send("Input.imeSetComposition", { text: "const", selectionStart: 5, selectionEnd: 5 });
    await sleep(150);
    assert.deepEqual(await keywords(), ["let", "return"], "nothing is redrawn under the input method");
    await cdp.send("Input.insertText", { text: "const" });
    await page.waitForFunction(() => document.querySelectorAll(".markdown-code-block code .hljs-keyword").length === 3);
    assert.deepEqual(await keywords(), ["let", "return", "const"]);
    assert.equal(await flush(), true);
    assert.equal((await changes()).at(-1)!.value, "```js\nlet a = 1; return const\n```");
  });
});

describe("long notes", () => {
  test("code controls far down show once a jump to the end brings them on screen, and typing there lands", async () => {
    const blocks = Array.from({ length: 500 }, (_, i) => `문단 ${i}`);
    blocks.push("```js\nlet end = 1;\n```", "마지막 문단");
    const note = blocks.join("\n\n");
    await mount(note);
    const controls = () =>
      page.evaluate(() => document.querySelector(".rich-editor")!.lastElementChild!.previousElementSibling!.querySelectorAll(".code-block-controls select").length);
    assert.equal(await controls(), 0);

    await onEditor(`(e) => { e.view.focus(); e.commands.setTextSelection(e.state.doc.content.size - 1); e.commands.scrollIntoView(); }`);
    await page.waitForFunction(() => document.querySelector(".rich-editor")!.lastElementChild!.previousElementSibling!.querySelector(".code-block-controls select"));
    assert.equal(await controls(), 1);

    await page.keyboard.type("끝");
    assert.equal(await flush(), true);
    assert.equal((await changes()).at(-1)!.value, `${note}끝`);
  });

  test("blocks far from the screen are boxes until find, Ctrl+End or scrolling reaches them; every heading stands in the page", async () => {
    const sections = Array.from({ length: 150 }, (_, i) => `## 제목 ${i}\n\n문단 ${i} 내용\n\n- 항목 ${i}`);
    const note = sections.join("\n\n");
    await mount(note);
    const layout = () =>
      page.evaluate(() => {
        const area = document.querySelector(".document-scroll")!.getBoundingClientRect();
        const shown = (el: Element) => {
          const r = el.getBoundingClientRect();
          return r.bottom > area.top && r.top < area.bottom;
        };
        const editor = document.querySelector(".rich-editor")!;
        return {
          boxes: editor.querySelectorAll(":scope > .far-block").length,
          boxesShown: [...editor.querySelectorAll(":scope > .far-block")].filter(shown).length,
          headings: editor.querySelectorAll(":scope > h2").length,
          paragraphsShown: [...editor.querySelectorAll(":scope > p")].filter(shown).map((p) => p.textContent),
          current: document.querySelector(".find-match-current")?.textContent ?? null,
        };
      });
    const first = await layout();
    assert.ok(first.boxes > 100, `${first.boxes} boxes`);
    assert.equal(first.headings, 150);
    assert.equal(first.boxesShown, 0);

    // Find selects a match far down and scrolls it into view, drawn and highlighted.
    await cursorAtEndOf("문단 0 내용");
    await page.keyboard.press("Control+f");
    await page.fill('input[aria-label="찾을 내용"]', "문단 140 내용");
    await page.waitForFunction(() => document.querySelector(".find-match-current")?.textContent === "문단 140 내용");
    await sleep(100);
    const found = await layout();
    assert.ok(found.paragraphsShown.includes("문단 140 내용"), JSON.stringify(found.paragraphsShown));
    assert.equal(found.boxesShown, 0);
    await page.keyboard.press("Escape");

    // Scrolling to the middle draws what comes on screen.
    await page.evaluate(() => {
      const area = document.querySelector(".document-scroll")!;
      area.scrollTop = area.scrollHeight / 3;
    });
    await sleep(200);
    const middle = await layout();
    assert.equal(middle.boxesShown, 0);
    assert.ok(middle.paragraphsShown.length > 0);

    // Ctrl+End goes to the very end (the empty paragraph the editor keeps after a list), even when it stands far.
    await page.evaluate(() => (document.querySelector(".document-scroll")!.scrollTop = 0));
    await cursorAtEndOf("문단 0 내용");
    await page.keyboard.press("Control+End");
    await page.keyboard.type("끝");
    // Replacing across every block, drawn or not, writes each of them.
    await onEditor(`(e) => { e.commands.setSearch("항목", false); e.commands.replaceMatches("품목", true); }`);
    assert.equal(await flush(), true);
    assert.equal((await changes()).at(-1)!.value, `${note}\n\n끝`.replaceAll("항목", "품목"));
    assert.equal((await layout()).headings, 150);
  });

  test("opening a long note leaves no trace of the editor that warms up typing: no report, no other editor, the focus kept", async () => {
    await page.evaluate(() => {
      const input = document.createElement("input");
      input.id = "outside";
      document.body.append(input);
      input.focus();
    });
    await mount(Array.from({ length: 400 }, (_, i) => `문단 ${i}\n\n\`\`\`js\nlet n = ${i};\n\`\`\``).join("\n\n"));
    await sleep(1500);
    assert.equal(await page.evaluate(() => document.activeElement?.id), "outside");
    assert.equal(await page.locator(".ProseMirror").count(), 1);
    assert.deepEqual(await events(), []);
    await page.evaluate(() => document.getElementById("outside")!.remove());
  });

  test("a long note without headings draws only the blocks near what scrolls on screen", async () => {
    const note = Array.from({ length: 3000 }, (_, i) => `문단 ${i}`).join("\n\n");
    await mount(note);
    await page.evaluate(() => {
      const area = document.querySelector(".document-scroll")!;
      area.scrollTop = area.scrollHeight / 2;
    });
    await page.waitForFunction(() => {
      const area = document.querySelector(".document-scroll")!.getBoundingClientRect();
      return [...document.querySelectorAll(".rich-editor > p")].some((p) => {
        const r = p.getBoundingClientRect();
        return r.bottom > area.top && r.top < area.bottom && p.textContent !== "문단 0";
      });
    });
    await sleep(200);
    const drawn = await page.evaluate(() => document.querySelectorAll(".rich-editor > p").length);
    assert.ok(drawn < 1200, `${drawn} of 3000 paragraphs drawn`);
    assert.equal(await flush(), true);
    assert.deepEqual(await changes(), []);
  });
});
