// The shortcuts page's table: the application's own shortcuts and the editor's keys.
import { keysText, shortcuts } from "../shell/shortcuts";

export type KeyPlatform = "macos" | "windows";

export interface ShortcutRow {
  label: string;
  /** Alternatives, shown side by side. */
  keys: string[];
}

export interface ShortcutGroup {
  heading: string;
  rows: ShortcutRow[];
}

const row = (label: string, ...keys: string[]): ShortcutRow => ({ label, keys });

export const shortcutGroups: readonly ShortcutGroup[] = [
  { heading: "앱과 문서", rows: shortcuts.map((s) => row(s.label, s.keys)) },
  {
    heading: "편집과 찾기",
    rows: [row("실행 취소", "Mod+Z"), row("다시 실행", "Mod+Shift+Z"), row("서식 없이 붙여넣기", "Mod+Shift+V"), row("본문 찾기", "Mod+F")],
  },
  {
    heading: "글자 서식",
    rows: [
      row("굵게", "Mod+B"),
      row("기울임", "Mod+I"),
      row("밑줄", "Mod+U"),
      row("취소선", "Mod+Shift+S"),
      row("형광펜", "Mod+Shift+H"),
      row("위 첨자", "Mod+."),
      row("아래 첨자", "Mod+Alt+,"),
    ],
  },
  {
    heading: "문단과 블록",
    rows: [
      row("일반 문단", "Mod+Alt+0"),
      row("제목 1", "Mod+Alt+1"),
      row("제목 2", "Mod+Alt+2"),
      row("제목 3", "Mod+Alt+3"),
      row("번호 목록", "Mod+Shift+7"),
      row("글머리표 목록", "Mod+Shift+8"),
      row("할 일 목록", "Mod+Shift+9"),
      row("인용문", "Mod+Shift+B"),
      row("코드 블록", "Mod+Alt+C"),
      row("왼쪽 정렬", "Mod+Shift+L"),
      row("가운데 정렬", "Mod+Shift+E"),
      row("오른쪽 정렬", "Mod+Shift+R"),
      row("양쪽 정렬", "Mod+Shift+J"),
      row("들여쓰기 / 내어쓰기", "Tab", "Shift+Tab"),
      row("문단·목록 항목 나누기", "Enter"),
      row("줄바꿈 (코드 블록에서는 나가기)", "Shift+Enter", "Mod+Enter"),
      row("코드 블록 끝에서 나가기", "Enter × 3"),
    ],
  },
];

/** The page presets the platform it runs on; this build's platforms other than macOS show "Windows" keys. */
export function presetPlatform(macos: boolean): KeyPlatform {
  return macos ? "macos" : "windows";
}

export function modifierLine(platform: KeyPlatform): string {
  return `${platform === "macos" ? "⌘ · ⌥ · ⇧" : "Ctrl · Alt · Shift"} 조합을 사용합니다.`;
}

export function rowKeys(row: ShortcutRow, platform: KeyPlatform): string[] {
  return row.keys.map((keys) => keysText(keys, platform === "macos"));
}
