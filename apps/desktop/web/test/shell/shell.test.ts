import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { displayKeys, matchShortcut, shortcuts } from "../../src/shell/shortcuts";
import { parseBodyFont, parseEditorFontSize, parseTheme, readPreferences, effectiveTheme } from "../../src/shell/preferences";
import { errorRecord, errorText, withError } from "../../src/api/errors";
import { fromBase64, toBase64 } from "../../src/api/base64";
import { clampSidebarWidth } from "../../src/shell/layout";

const key = (code: string, mods: Partial<Record<"ctrlKey" | "metaKey" | "shiftKey" | "altKey", boolean>> = {}) => ({
  code,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe("shortcut matching", () => {
  const cases: [string, ReturnType<typeof key>, boolean, string | undefined][] = [
    ["Ctrl+O elsewhere", key("KeyO", { ctrlKey: true }), false, "open"],
    ["Ctrl+Alt+O is the outline, not open", key("KeyO", { ctrlKey: true, altKey: true }), false, "outline"],
    ["Ctrl+Shift+O matches nothing (Shift exact)", key("KeyO", { ctrlKey: true, shiftKey: true }), false, undefined],
    ["Ctrl+Shift+F searches", key("KeyF", { ctrlKey: true, shiftKey: true }), false, "search"],
    ["Ctrl+F alone is no shortcut", key("KeyF", { ctrlKey: true }), false, undefined],
    ["Meta+O elsewhere is nothing", key("KeyO", { metaKey: true }), false, undefined],
    ["Ctrl+Meta+O elsewhere is nothing", key("KeyO", { ctrlKey: true, metaKey: true }), false, undefined],
    ["Cmd+S on macOS", key("KeyS", { metaKey: true }), true, "save"],
    ["Ctrl+S on macOS is nothing", key("KeyS", { ctrlKey: true }), true, undefined],
    ["Ctrl+Alt+ArrowUp collapses", key("ArrowUp", { ctrlKey: true, altKey: true }), false, "collapse"],
    ["Ctrl+Comma opens settings", key("Comma", { ctrlKey: true }), false, "settings"],
    ["Ctrl+Backslash toggles the sidebar", key("Backslash", { ctrlKey: true }), false, "sidebar"],
    ["Ctrl+N is a new note", key("KeyN", { ctrlKey: true }), false, "new"],
  ];
  for (const [name, event, macos, action] of cases) {
    test(name, () => assert.equal(matchShortcut(event, macos)?.action, action));
  }

  test("listed keys per platform", () => {
    const byAction = Object.fromEntries(shortcuts.map((s) => [s.action, s]));
    assert.equal(displayKeys(byAction.search!, false), "Ctrl+Shift+F");
    assert.equal(displayKeys(byAction.search!, true), "⌘ ⇧ F");
    assert.equal(displayKeys(byAction.collapse!, true), "⌘ ⌥ ↑");
    assert.equal(displayKeys(byAction.sidebar!, false), "Ctrl+\\");
  });
});

describe("preferences", () => {
  test("invalid stored values give the defaults", () => {
    assert.equal(parseTheme("blue"), "light");
    assert.equal(parseTheme(null), "light");
    assert.equal(parseTheme("system"), "system");
    assert.equal(parseBodyFont("serif"), "serif");
    assert.equal(parseBodyFont("Serif"), "gothic");
    for (const [text, size] of [["13.5", 14], ["21", 14], ["11", 14], ["12", 12], ["20", 20], ["", 14], ["1e1", 14], [null, 14]] as const) {
      assert.equal(parseEditorFontSize(text), size, `font size ${text}`);
    }
  });

  test("an unreadable storage gives every default", () => {
    const broken = {
      getItem(): string | null {
        throw new Error("denied");
      },
      setItem() {},
    };
    assert.deepEqual(readPreferences(broken), { theme: "light", bodyFont: "gothic", editorFontSize: 14 });
  });

  test("the system theme follows the platform", () => {
    assert.equal(effectiveTheme("system", true), "dark");
    assert.equal(effectiveTheme("system", false), "light");
    assert.equal(effectiveTheme("light", true), "light");
  });
});

describe("error helpers", () => {
  test("error text and record", () => {
    assert.equal(errorText({ code: "X", message: "읽지 못했습니다." }), "읽지 못했습니다.");
    assert.equal(errorText("plain"), "파일 작업에 실패했습니다. 다시 시도하세요.");
    assert.equal(errorText(null), "파일 작업에 실패했습니다. 다시 시도하세요.");
    assert.deepEqual(errorRecord("저장", new Error("boom"), 5), { at: 5, stage: "저장", code: "UNKNOWN", message: "boom" });
  });

  test("the log keeps the newest ten", () => {
    let log = [] as ReturnType<typeof withError>;
    for (let i = 0; i < 12; i++) log = withError(log, errorRecord(`s${i}`, { code: "C", message: "m" }, i));
    assert.equal(log.length, 10);
    assert.equal(log[0]!.stage, "s11");
    assert.equal(log[9]!.stage, "s2");
  });
});

test("bytes survive base64 both ways, across chunk borders", () => {
  const bytes = new Uint8Array(0x8000 * 2 + 3).map((_, i) => (i * 7) & 255);
  assert.deepEqual(fromBase64(toBase64(bytes)), bytes);
  assert.deepEqual(fromBase64(toBase64(new Uint8Array())), new Uint8Array());
  for (let n = 0; n < 7; n++) {
    const piece = bytes.subarray(250, 250 + n);
    assert.equal(toBase64(piece), Buffer.from(piece).toString("base64"), `length ${n}`);
    assert.deepEqual(fromBase64(Buffer.from(piece).toString("base64")), piece);
  }
  assert.throws(() => fromBase64("AA*A"));
  assert.throws(() => fromBase64("A"));
});

test("sidebar width is clamped", () => {
  assert.deepEqual([150, 200, 333, 400, 900].map(clampSidebarWidth), [200, 200, 333, 400, 400]);
});
