import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { parseAutoSave, readAutoSave, writeAutoSave } from "../../src/shell/preferences";
import { modifierLine, presetPlatform, rowKeys, shortcutGroups } from "../../src/settings/shortcutTable";
import { daysSince, staleLine, staleSummary, withoutRemoved, wholeMegabytes, type StaleVault } from "../../src/settings/texts";
// @ts-expect-error: a plain build script without type declarations
import { collectNotices } from "../../scripts/notices.mjs";

const hour = 3_600_000;
const mib = 1_048_576;

const stale = (extra: Partial<StaleVault>): StaleVault => ({
  vaultId: "a",
  root: "/home/u/old",
  reason: "missing",
  lastOpened: 0,
  stateBytes: 0,
  indexBytes: 0,
  ...extra,
});

test("stale-folder rows: age in whole days never below zero, size of state and index together", () => {
  const now = 1_000 * 24 * hour;
  assert.equal(daysSince(now - 36 * hour, now), 1);
  assert.equal(daysSince(now - 23 * hour, now), 0);
  assert.equal(daysSince(now + 5 * 24 * hour, now), 0);
  assert.equal(
    staleLine(stale({ lastOpened: now - 36 * hour, stateBytes: mib, indexBytes: mib / 2 }), now),
    "없음 · 마지막 사용 1일 전 · 1.5 MB",
  );
  assert.equal(staleLine(stale({ reason: "replaced", lastOpened: now + hour }), now), "다른 폴더로 바뀜 · 마지막 사용 0일 전 · 0.0 MB");

  assert.equal(staleSummary([]), "없음");
  const two = [stale({ vaultId: "a", stateBytes: mib }), stale({ vaultId: "b", indexBytes: 1.25 * mib })];
  assert.equal(staleSummary(two), "2개 · 2.3 MB");
  // A record reopened meanwhile is not named by the answer and stays listed.
  assert.deepEqual(withoutRemoved(two, [{ vaultId: "a" }]).map((r) => r.vaultId), ["b"]);
  assert.deepEqual(withoutRemoved(two, []).map((r) => r.vaultId), ["a", "b"]);
  assert.equal(wholeMegabytes(117.6 * mib), "118MB");
});

test("shortcuts page: Windows keys preset on this platform, alternatives kept apart", () => {
  assert.equal(presetPlatform(false), "windows");
  assert.equal(modifierLine("windows"), "Ctrl · Alt · Shift 조합을 사용합니다.");
  assert.equal(modifierLine("macos"), "⌘ · ⌥ · ⇧ 조합을 사용합니다.");
  const rows = new Map(shortcutGroups.flatMap((g) => g.rows).map((r) => [r.label, r]));
  const cases: [string, string[], string[]][] = [
    ["노트 검색창으로 이동", ["Ctrl+Shift+F"], ["⌘ ⇧ F"]],
    ["아래 첨자", ["Ctrl+Alt+,"], ["⌘ ⌥ ,"]],
    ["들여쓰기 / 내어쓰기", ["Tab", "Shift+Tab"], ["Tab", "⇧ Tab"]],
    ["줄바꿈 (코드 블록에서는 나가기)", ["Shift+Enter", "Ctrl+Enter"], ["⇧ Enter", "⌘ Enter"]],
    ["코드 블록 끝에서 나가기", ["Enter × 3"], ["Enter × 3"]],
  ];
  for (const [label, windows, macos] of cases) {
    assert.deepEqual(rowKeys(rows.get(label)!, "windows"), windows, label);
    assert.deepEqual(rowKeys(rows.get(label)!, "macos"), macos, label);
  }
  assert.deepEqual(
    shortcutGroups.map((g) => [g.heading, g.rows.length]),
    [["앱과 문서", 8], ["편집과 찾기", 4], ["글자 서식", 7], ["문단과 블록", 17]],
  );
});

test("automatic saving is on only for the stored text \"true\"", () => {
  assert.deepEqual(["true", "false", "TRUE", "1", "", null].map(parseAutoSave), [true, false, false, false, false, false]);
  const map = new Map<string, string>();
  const store = { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
  writeAutoSave(true, store);
  assert.equal(map.get("mindloft.auto-save"), "true");
  assert.equal(readAutoSave(store), true);
  writeAutoSave(false, store);
  assert.equal(map.get("mindloft.auto-save"), "false");
  const refusing = { getItem: () => null, setItem: () => { throw new Error("full"); } };
  assert.doesNotThrow(() => writeAutoSave(true, refusing));
});

test("licence notices come from the installed packages' files", () => {
  const top = mkdtempSync(join(tmpdir(), "mindloft-notices-"));
  try {
    const modules = join(top, "node_modules");
    const doc = join(top, "doc");
    mkdirSync(join(modules, "@scope", "editor"), { recursive: true });
    writeFileSync(join(modules, "@scope", "editor", "package.json"), JSON.stringify({ version: "3.1.0", license: "MIT", repository: "github:someone/editor" }));
    writeFileSync(join(modules, "@scope", "editor", "LICENSE.md"), "MIT License\nCopyright someone");
    mkdirSync(join(modules, "bare"), { recursive: true });
    writeFileSync(join(modules, "bare", "package.json"), JSON.stringify({ version: "1.0.0", license: "ISC", homepage: "https://bare.example" }));
    mkdirSync(join(doc, "libshell-1"), { recursive: true });
    writeFileSync(join(doc, "libshell-1", "copyright"), "Format: debian\nLGPL text");
    const sources = [
      { id: "editor", name: "Editor", npm: "@scope/editor", group: "화면과 편집", role: "편집" },
      { id: "editor-extra", name: "Editor extra", npm: "@scope/missing", group: "화면과 편집", role: "덧붙임", shared: "editor" },
      { id: "bare", name: "Bare", npm: "bare", group: "화면과 편집", role: "없음" },
      { id: "shell", name: "Shell", debian: "libshell-1", group: "앱 셸", licence: "LGPL-2.1-or-later", role: "창", url: "https://shell.example" },
      { id: "gone", name: "Gone", debian: "libgone-0", group: "앱 셸", licence: "LGPL", role: "없음" },
    ];
    const notices = collectNotices({ nodeModules: modules, docRoot: doc, sources, version: (pkg: string) => (pkg === "libshell-1" ? "2.0-1" : "") });
    const byId = Object.fromEntries(notices.entries.map((e: { id: string }) => [e.id, e]));
    assert.deepEqual(
      [byId.editor.package, byId.editor.version, byId.editor.licence, byId.editor.url],
      ["@scope/editor", "3.1.0", "MIT", "https://github.com/someone/editor"],
    );
    assert.equal(byId["editor-extra"].shared, "editor");
    assert.equal(byId.bare.url, "https://bare.example");
    assert.deepEqual([byId.shell.package, byId.shell.version, byId.shell.licence], ["libshell-1", "2.0-1", "LGPL-2.1-or-later"]);
    assert.deepEqual(Object.keys(notices.texts).sort(), ["editor", "shell"]);
    assert.equal(notices.texts.shell, "Format: debian\nLGPL text");
  } finally {
    rmSync(top, { recursive: true, force: true });
  }
});

test("the shipped notice list finds every licence text on this machine", () => {
  const notices = collectNotices();
  const missing = notices.entries.filter((e: { id: string; shared?: string }) => !notices.texts[e.shared ?? e.id]).map((e: { id: string }) => e.id);
  assert.deepEqual(missing, []);
  assert.deepEqual(notices.featured, ["Tiptap", "Fluent UI", "GTK와 WebKitGTK (LGPL)"]);
});
