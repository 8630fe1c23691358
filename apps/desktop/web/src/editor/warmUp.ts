// The first keystroke into a long note used to run most of the typing path
// for the first time: reading the typed text back from the page, the
// change's steps, every plugin's handling of an edit, the view's update. The
// browser compiled all of that within the keystroke, which then took twice
// as long as the next. After a long note opens, an editor of a few blocks
// that never enters the page is typed into, one kind of block at a time,
// while the page is idle: the note's own first key then finds that code
// compiled.
import { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { DocNode } from "../markdown/doc";
import { readMarkdown } from "../markdown/reader";
import { richExtensions } from "./extensions";

const SAMPLE = [
  "## 제목 하나",
  "문단 **굵게** 그리고 *기울임*, [링크](notes/a.md) `코드` [[위키 링크]] 끝.",
  "- 항목 하나\n- 항목 둘\n  - 안쪽 항목",
  "| 항목 | 내용 |\n| --- | --- |\n| 가나 | 다라 |",
  "```ts\nconst value = 1;\n```",
  "> 인용 문단",
].join("\n\n");

/** The block kinds typed into, in this order. */
const TYPED = ["paragraph", "heading", "listItem", "tableCell", "codeBlock", "blockquote"];

/** The first text node inside the first block of the kind, with its text's place in the document. */
function textOf(editor: Editor, kind: string): { node: Text; pos: number } | null {
  let found: { node: PmNode; pos: number } | null = null;
  editor.state.doc.descendants((node, pos) => {
    if (found) return false;
    if (node.type.name === kind) found = { node, pos };
    return true;
  });
  if (!found) return null;
  let at = -1;
  (found as { node: PmNode; pos: number }).node.descendants((node, pos) => {
    if (at < 0 && node.isText) at = (found as { pos: number }).pos + 1 + pos;
    return at < 0;
  });
  if (at < 0) return null;
  const { node, offset } = editor.view.domAtPos(at + 1);
  return node.nodeType === Node.TEXT_NODE && offset > 0 ? { node: node as Text, pos: offset } : null;
}

/** Types one character into the block's text and takes it out again, as the page would report them. */
function typeInto(editor: Editor, kind: string): void {
  const target = textOf(editor, kind);
  if (!target) return;
  const observer = (editor.view as unknown as { domObserver: { flush(): void } }).domObserver;
  target.node.insertData(target.pos, "가");
  observer.flush();
  const again = textOf(editor, kind);
  if (!again) return;
  again.node.deleteData(again.pos, 1);
  observer.flush();
}

/** When the page is idle, where the browser can tell. */
function later(run: () => void): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 2000 });
  else setTimeout(run, 20);
}

/** Starts the warm-up; returns a function that stops it. */
export function warmTypingPath(): () => void {
  let stopped = false;
  let editor: Editor | null = null;
  const steps: Array<() => void> = [
    () => {
      editor = new Editor({
        element: document.createElement("div"),
        extensions: richExtensions({ isComposing: () => false }),
        content: readMarkdown(SAMPLE) as DocNode as object,
        injectCSS: false,
      });
    },
    ...TYPED.map((kind) => () => {
      if (editor) typeInto(editor, kind);
    }),
  ];
  const finish = () => {
    editor?.destroy();
    editor = null;
  };
  let next = 0;
  const step = () => {
    if (stopped) return;
    try {
      steps[next++]!();
    } catch {
      next = steps.length; // a warm-up that fails only leaves the first key slower
    }
    if (next < steps.length) later(step);
    else finish();
  };
  later(step);
  return () => {
    stopped = true;
    finish();
  };
}
