// The application's keyboard shortcuts, matched on the physical key code.

export type ShortcutAction = "open" | "new" | "save" | "settings" | "sidebar" | "outline" | "search" | "collapse";

export interface Shortcut {
  action: ShortcutAction;
  label: string;
  code: string;
  shift: boolean;
  alt: boolean;
  keys: string;
}

export const shortcuts: readonly Shortcut[] = [
  { action: "open", label: "폴더 열기", code: "KeyO", shift: false, alt: false, keys: "Mod+O" },
  { action: "new", label: "새 메모", code: "KeyN", shift: false, alt: false, keys: "Mod+N" },
  { action: "save", label: "저장", code: "KeyS", shift: false, alt: false, keys: "Mod+S" },
  { action: "settings", label: "설정 열기", code: "Comma", shift: false, alt: false, keys: "Mod+," },
  { action: "sidebar", label: "사이드바 토글", code: "Backslash", shift: false, alt: false, keys: "Mod+\\" },
  { action: "outline", label: "목차 토글", code: "KeyO", shift: false, alt: true, keys: "Mod+Alt+O" },
  { action: "search", label: "노트 검색창으로 이동", code: "KeyF", shift: true, alt: false, keys: "Mod+Shift+F" },
  { action: "collapse", label: "폴더 모두 접기", code: "ArrowUp", shift: false, alt: true, keys: "Mod+Alt+↑" },
];

export interface KeyLike {
  code: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function matchShortcut(event: KeyLike, macos: boolean): Shortcut | undefined {
  const mod = macos ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
  if (!mod) return undefined;
  return shortcuts.find((s) => s.code === event.code && s.shift === event.shiftKey && s.alt === event.altKey);
}

/** Keys as the settings dialog lists them: "Mod+Shift+F" as "⌘ ⇧ F" on macOS, "Ctrl+Shift+F" elsewhere. */
export function keysText(keys: string, macos: boolean): string {
  const named = keys.split("+").map((part) => {
    if (!macos) return part === "Mod" ? "Ctrl" : part;
    return ({ Mod: "⌘", Alt: "⌥", Shift: "⇧" } as Record<string, string>)[part] ?? part;
  });
  return named.join(macos ? " " : "+");
}

export function displayKeys(shortcut: Shortcut, macos: boolean): string {
  return keysText(shortcut.keys, macos);
}
