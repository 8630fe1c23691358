// Tab and Shift+Tab inside a code block act on whole lines.

export interface LineChange {
  /** Offset in the code where the line starts. */
  at: number;
  remove: number;
  insert: string;
}

const INDENT = "    ";

/**
 * The changes that indent (or outdent) the lines holding the selection, last
 * line first; null when no line would change. A selection ending at the start
 * of a line does not take that line.
 */
export function codeLineChanges(code: string, from: number, to: number, outdent: boolean): LineChange[] | null {
  const starts = [code.lastIndexOf("\n", from - 1) + 1];
  const last = to > from && (to === 0 || code[to - 1] === "\n") ? to - 1 : to;
  for (let at = code.indexOf("\n", starts[0]!); at >= 0 && at < last; at = code.indexOf("\n", at + 1)) starts.push(at + 1);
  const changes: LineChange[] = [];
  for (let i = starts.length - 1; i >= 0; i--) {
    const at = starts[i]!;
    if (!outdent) {
      changes.push({ at, remove: 0, insert: INDENT });
      continue;
    }
    let remove = 0;
    if (code[at] === "\t") remove = 1;
    else while (remove < 4 && code[at + remove] === " ") remove++;
    if (remove) changes.push({ at, remove, insert: "" });
  }
  return changes.length ? changes : null;
}
