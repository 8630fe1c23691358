// The status bar's texts for the open note.

export type SaveState = "saving" | "failed" | "dirty" | "saved";

const saveTexts: Record<SaveState, string> = {
  saving: "저장 중…",
  failed: "저장 중지 · 확인 필요",
  dirty: "미저장 변경",
  saved: "저장됨",
};

export function saveText(state: SaveState | null): string {
  return state ? saveTexts[state] : "";
}

const grouping = new Intl.NumberFormat("ko-KR");
const two = (n: number) => String(n).padStart(2, "0");

/** "1,234자", "12줄" and "수정날짜: 2025-03-02 09:05" (or "—" without a time), in local time. */
export function noteFacts(content: string, modifiedAt: number | undefined): { length: string; lines: string; modified: string } {
  let characters = 0;
  for (const _ of content) characters++; // a surrogate pair is one character
  let lines = 1;
  for (let i = content.indexOf("\n"); i !== -1; i = content.indexOf("\n", i + 1)) lines++;
  let modified = "—";
  if (modifiedAt !== undefined && Number.isFinite(modifiedAt)) {
    const d = new Date(modifiedAt);
    modified = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  }
  return { length: `${grouping.format(characters)}자`, lines: `${grouping.format(lines)}줄`, modified: `수정날짜: ${modified}` };
}
