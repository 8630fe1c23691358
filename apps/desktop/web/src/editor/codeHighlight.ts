// Syntax highlighting of code blocks as decorations. Only the blocks a change
// touches are highlighted again, and a block is first highlighted when it
// comes into view, so neither typing nor opening a long note waits for every
// block. A block an edit touched is highlighted again in a task of its own:
// the keystroke only maps the old highlights, so the text the browser has
// just typed usually stays where it is instead of being drawn anew (which
// would set the page's selection and lay the page out within the keystroke).
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type Transaction } from "@tiptap/pm/state";
import { AttrStep } from "@tiptap/pm/transform";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import { highlighter, isRegisteredLanguage } from "./highlighting";

interface HastNode {
  type: string;
  value?: string;
  properties?: { className?: string[] };
  children?: HastNode[];
}

function spans(nodes: HastNode[], classes: string[], out: Array<{ length: number; classes: string[] }>): void {
  for (const node of nodes) {
    if (node.type === "text") out.push({ length: node.value?.length ?? 0, classes });
    else if (node.children) spans(node.children, [...classes, ...(node.properties?.className ?? [])], out);
  }
}

export function blockDecorations(node: PmNode, pos: number): Decoration[] {
  const code = node.textContent;
  if (!code) return [];
  const language = node.attrs.language as string | null;
  const tree = (isRegisteredLanguage(language) ? highlighter.highlight(language!, code) : highlighter.highlightAuto(code)) as unknown as HastNode;
  const parts: Array<{ length: number; classes: string[] }> = [];
  spans(tree.children ?? [], [], parts);
  const out: Decoration[] = [];
  let at = pos + 1;
  for (const part of parts) {
    if (part.classes.length) out.push(Decoration.inline(at, at + part.length, { class: part.classes.join(" ") }));
    at += part.length;
  }
  return out;
}

interface HighlightState {
  decorations: DecorationSet;
  /** Ranges edits touched that wait for their highlights, mapped through later changes. */
  due: Array<[number, number]>;
}

const key = new PluginKey<HighlightState>("codeHighlight");

/** Blocks that came into view, highlighted together in one change. */
const requested = new WeakMap<EditorView, Set<number>>();

export function requestHighlight(view: EditorView, pos: number): void {
  let positions = requested.get(view);
  if (!positions) {
    positions = new Set();
    requested.set(view, positions);
    setTimeout(() => {
      requested.delete(view);
      if (view.isDestroyed) return;
      const blocks: Array<[number, number]> = [];
      for (const at of positions!) {
        const node = view.state.doc.nodeAt(at);
        if (node?.type.name === "codeBlock") blocks.push([at, at + node.nodeSize]);
      }
      if (blocks.length) view.dispatch(view.state.tr.setMeta(key, blocks).setMeta("addToHistory", false));
    }, 0);
  }
  positions.add(pos);
}

function codeBlocksIn(doc: PmNode, from: number, to: number, name: string): Array<{ node: PmNode; pos: number }> {
  const found: Array<{ node: PmNode; pos: number }> = [];
  doc.nodesBetween(from, to, (node, pos) => {
    if (node.type.name === name) {
      found.push({ node, pos });
      return false;
    }
    return !node.isTextblock;
  });
  return found;
}

function changedRanges(tr: Transaction): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  tr.steps.forEach((step, i) => {
    const rest = tr.mapping.slice(i + 1);
    if (step instanceof AttrStep) {
      const at = rest.map(step.pos);
      ranges.push([at, at + 1]);
    }
    step.getMap().forEach((_a, _b, from, to) => ranges.push([rest.map(from, -1), rest.map(to, 1)]));
  });
  return ranges;
}

/** Milliseconds between tries while composition runs: its text is not redrawn under the input method. */
const COMPOSING_RETRY_MS = 50;

export function codeHighlightPlugin(name: string): Plugin<HighlightState> {
  const rehighlight = (set: DecorationSet, doc: PmNode, from: number, to: number, seen: Set<number>) => {
    const size = doc.content.size;
    for (const { node, pos } of codeBlocksIn(doc, Math.max(0, Math.min(from, size)), Math.max(0, Math.min(to, size)), name)) {
      if (seen.has(pos)) continue;
      seen.add(pos);
      set = set.remove(set.find(pos, pos + node.nodeSize)).add(doc, blockDecorations(node, pos));
    }
    return set;
  };
  return new Plugin<HighlightState>({
    key,
    state: {
      init: () => ({ decorations: DecorationSet.empty, due: [] }),
      apply(tr, value) {
        const visible = tr.getMeta(key) as Array<[number, number]> | undefined;
        if (!tr.docChanged && !visible) return value;
        let decorations = value.decorations.map(tr.mapping, tr.doc);
        let due = value.due.map(([from, to]) => [tr.mapping.map(from, -1), tr.mapping.map(to, 1)] as [number, number]);
        const seen = new Set<number>();
        for (const [from, to] of visible ?? []) decorations = rehighlight(decorations, tr.doc, from, to, seen);
        if (tr.docChanged) {
          const size = tr.doc.content.size;
          for (const [from, to] of changedRanges(tr)) {
            if (codeBlocksIn(tr.doc, Math.max(0, Math.min(from, size)), Math.max(0, Math.min(to, size)), name).length) due.push([from, to]);
          }
        }
        // A highlighting change takes every range waiting.
        if (visible) due = [];
        return { decorations, due };
      },
    },
    view(view) {
      let timer: ReturnType<typeof setTimeout> | null = null;
      const run = () => {
        timer = null;
        if (view.isDestroyed) return;
        const due = key.getState(view.state)?.due;
        if (!due?.length) return;
        if (view.composing) {
          timer = setTimeout(run, COMPOSING_RETRY_MS);
          return;
        }
        view.dispatch(view.state.tr.setMeta(key, due).setMeta("addToHistory", false));
      };
      return {
        update: () => {
          if (!timer && key.getState(view.state)?.due.length) timer = setTimeout(run, 0);
        },
        destroy: () => {
          if (timer) clearTimeout(timer);
        },
      };
    },
    props: {
      decorations: (state) => key.getState(state)?.decorations,
    },
  });
}
