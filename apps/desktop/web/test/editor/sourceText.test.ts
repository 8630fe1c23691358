// A source note's text after edits, patched from the text before them, against the text written whole.
import assert from "node:assert/strict";
import { test } from "node:test";
import { ChangeSet, EditorState, Text } from "@codemirror/state";
import { joinLines, layoutSource, patchText, uniformSeparator } from "../../src/editor/sourceText";

const lf = (s: string) => s.replace(/\r\n/g, "\n");

test("patched text equals the text written whole, for LF and CRLF notes", () => {
  const notes = ["첫 줄\n둘째 줄\n\n셋째 줄\n", "첫 줄\r\n둘째 줄\r\n\r\n셋째 줄\r\n", "한 줄뿐", "끝에 CR\r\r\n다음\r\n", ""];
  // Each edit in the editor's own (LF) terms: [from, to, insert], applied one after another.
  const edits: Array<[string, Array<[number, number, string]>]> = [
    ["insert in a line", [[2, 2, "가"]]],
    ["a new line", [[3, 3, "\n새 줄"]]],
    ["join two lines", [[3, 5, ""]]],
    ["several changes in one", [[0, 1, "X"], [6, 8, "Y\nZ"]]],
    ["at the very end", [[-1, -1, "끝\n"]]],
    ["everything replaced", [[0, -1, "새\n글"]]],
  ];
  for (const note of notes) {
    const layout = layoutSource(note);
    const separator = uniformSeparator(layout.crlf) ?? "\n";
    assert.equal(joinLines(Text.of(layout.visible.split("\n")), layout.crlf), note, "loaded text written whole");
    for (const [name, steps] of edits) {
      let state = EditorState.create({ doc: layout.visible, extensions: EditorState.lineSeparator.of("\n") });
      const startDoc = state.doc;
      let changes: ChangeSet | null = null;
      for (const [from, to, insert] of steps) {
        const size = state.doc.length;
        const clamp = (p: number) => (p < 0 ? size : Math.min(p, size));
        const tr = state.update({ changes: { from: clamp(from), to: Math.max(clamp(from), clamp(to)), insert: lf(insert) } });
        changes = changes ? changes.compose(tr.changes) : tr.changes;
        state = tr.state;
      }
      const expected = state.doc.sliceString(0, state.doc.length, separator);
      assert.equal(patchText(note, startDoc, changes!, separator), expected, `${JSON.stringify(note)}: ${name}`);
    }
  }
});

test("a note whose breaks differ has no one separator", () => {
  assert.equal(uniformSeparator(layoutSource("a\r\nb\nc").crlf), null);
  assert.equal(uniformSeparator(layoutSource("a\r\nb\r\nc").crlf), "\r\n");
  assert.equal(uniformSeparator(layoutSource("a\nb").crlf), "\n");
});
