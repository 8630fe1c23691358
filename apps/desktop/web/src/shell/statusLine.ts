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

const anySurrogate = /[\uD800-\uDFFF]/g;

/**
 * Code points as `for…of` counts them: a high surrogate followed by a low one
 * is one, a lone surrogate is one too. Runs on every change of a note of up to
 * 5 MiB, so it never walks the text as strings: a note without surrogates is
 * its length, and the walk starts at the first surrogate.
 */
function codePoints(text: string): number {
  anySurrogate.lastIndex = 0;
  if (!anySurrogate.test(text)) return text.length;
  let pairs = 0;
  const end = text.length - 1;
  for (let i = anySurrogate.lastIndex - 1; i < end; i++) {
    const c = text.charCodeAt(i);
    if (c >= 0xd800 && c <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        pairs++;
        i++;
      }
    }
  }
  return text.length - pairs;
}

// The shell renders for more than the text's changes (save states, answers);
// the last text's counts serve those renders without a walk of the note.
let last = { content: "", characters: 0, lines: 1 };

function counts(content: string): { characters: number; lines: number } {
  if (content !== last.content) {
    let lines = 1;
    for (let i = content.indexOf("\n"); i !== -1; i = content.indexOf("\n", i + 1)) lines++;
    last = { content, characters: codePoints(content), lines };
  }
  return last;
}

/** "1,234자", "12줄" and "수정날짜: 2025-03-02 09:05" (or "—" without a time), in local time. */
export function noteFacts(content: string, modifiedAt: number | undefined): { length: string; lines: string; modified: string } {
  const { characters, lines } = counts(content);
  let modified = "—";
  if (modifiedAt !== undefined && Number.isFinite(modifiedAt)) {
    const d = new Date(modifiedAt);
    modified = `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
  }
  return { length: `${grouping.format(characters)}자`, lines: `${grouping.format(lines)}줄`, modified: `수정날짜: ${modified}` };
}
