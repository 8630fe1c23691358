// Takes the editor to a chosen search result once its note is open: a line in the source
// editor, the matched text in the rich editor's find panel. A slow open drops the reveal.
import { revealStep, type ResultRow, type RevealTarget } from "../search/results";

/** What the open note's editor offers; the source editor jumps to a line, the rich one finds text. */
export interface RevealEditor {
  jumpToLine?(line: number): void;
  reveal?(text: string): void;
}

export interface NoteOpener {
  /** Opens the note (or switches to it); resolves when the load has returned. */
  openNote(path: string): Promise<unknown>;
  activePath(): string | null;
  editor(): RevealEditor | null;
}

export class RevealController {
  private pending: RevealTarget | null = null;

  constructor(private readonly now: () => number = Date.now) {}

  get target(): RevealTarget | null {
    return this.pending;
  }

  clear(): void {
    this.pending = null;
  }

  async open(row: Pick<ResultRow, "path" | "reveal">, opener: NoteOpener): Promise<void> {
    this.pending = row.reveal ? { path: row.path, line: row.reveal.line, text: row.reveal.text, chosenAt: this.now() } : null;
    // The note that was active before this load took effect decides whether the target waits.
    const before = opener.activePath();
    await opener.openNote(row.path);
    this.apply(before, opener.editor());
  }

  /** Also called whenever the active note or its document generation changes. */
  apply(activePath: string | null, editor: RevealEditor | null): void {
    const target = this.pending;
    if (!target || !editor) return;
    const step = revealStep(target, activePath, this.now());
    if (step === "wait") return;
    this.pending = null;
    if (step === "drop") return;
    if (editor.jumpToLine) editor.jumpToLine(target.line);
    else if (target.text) editor.reveal?.(target.text);
  }
}
