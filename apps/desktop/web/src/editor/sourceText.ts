// The source editor shows a note with LF line breaks only, and keeps for every
// break whether the note had CRLF there, so untouched lines keep their bytes.
import type { ChangeSet, Text } from "@codemirror/state";

export const SOURCE_MODE_BYTES = 5_242_880;

/** UTF-8 length without building the encoded bytes. */
export function utf8Length(text: string): number {
  let bytes = text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) continue;
    if (c < 0x800) bytes += 1;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      bytes += 2; // the pair is 4 bytes: 2 counted as units, 2 more here
      i++;
    } else bytes += 2;
  }
  return bytes;
}

export function editorMode(text: string): "source" | "rich" {
  return utf8Length(text) >= SOURCE_MODE_BYTES ? "source" : "rich";
}

export interface SourceLayout {
  /** The text the code editor shows: every CRLF as LF; a lone CR stays. */
  visible: string;
  /** One entry per line break of `visible`: true where the note had CRLF. */
  crlf: readonly boolean[];
  /** The separator new breaks get: CRLF when the note has at least one. */
  separatorCrlf: boolean;
}

export function layoutSource(text: string): SourceLayout {
  const crlf: boolean[] = [];
  for (let at = text.indexOf("\n"); at >= 0; at = text.indexOf("\n", at + 1)) crlf.push(at > 0 && text.charCodeAt(at - 1) === 13);
  const separatorCrlf = crlf.includes(true);
  return { visible: separatorCrlf ? text.replace(/\r\n/g, "\n") : text, crlf, separatorCrlf };
}

/** One change in line terms: the breaks after lines `fromLine`..`toLine - 1` go, `insertedBreaks` new ones come. */
export interface LineEdit {
  fromLine: number;
  toLine: number;
  insertedBreaks: number;
}

/** The break flags after the edits, given in ascending order of the old document (applied last to first). */
export function applyLineEdits(crlf: readonly boolean[], edits: readonly LineEdit[], separatorCrlf: boolean): readonly boolean[] {
  if (edits.every((e) => e.fromLine === e.toLine && e.insertedBreaks === 0)) return crlf;
  const out = [...crlf];
  for (let i = edits.length - 1; i >= 0; i--) {
    const e = edits[i]!;
    out.splice(e.fromLine, e.toLine - e.fromLine, ...new Array<boolean>(e.insertedBreaks).fill(separatorCrlf));
  }
  return out;
}

/**
 * The note's text: the visible lines joined by their own breaks. When every
 * break is alike the text is cut in one piece, which for a large note is far
 * quicker than joining it line by line.
 */
export function joinLines(text: Text, crlf: readonly boolean[]): string {
  const separator = uniformSeparator(crlf);
  if (separator) return text.sliceString(0, text.length, separator);
  let out = "";
  let i = 0;
  for (const lines = text.iterLines(); !lines.next().done; i++) {
    if (i > 0) out += crlf[i - 1] ? "\r\n" : "\n";
    out += lines.value;
  }
  return out;
}

/** The one break every line of the note ends with, or null when they differ. */
export function uniformSeparator(crlf: readonly boolean[]): "\n" | "\r\n" | null {
  const first = crlf[0] ?? false;
  return crlf.every((c) => c === first) ? (first ? "\r\n" : "\n") : null;
}

/**
 * The note's text after `changes`, from its text `before` them, where every
 * break is `separator` before and after: only the changed places are
 * written, and the rest is cut from the text before. `beforeDoc` is the
 * editor's text `before` was written from.
 */
export function patchText(before: string, beforeDoc: Text, changes: ChangeSet, separator: "\n" | "\r\n"): string {
  const crlf = separator === "\r\n";
  // Each break before a place is one character longer in the note than in the editor.
  const at = (pos: number) => (crlf ? pos + beforeDoc.lineAt(pos).number - 1 : pos);
  // Joined with "+", which links the pieces rather than copying a large note.
  let text = "";
  let kept = 0;
  changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
    text += before.slice(kept, at(fromA)) + inserted.sliceString(0, inserted.length, separator);
    kept = at(toA);
  });
  return text + before.slice(kept);
}
