// Syntax highlighting of code blocks as decorations. Only the blocks a change
// touches are highlighted again, and a block is first highlighted when it
// comes into view, so neither typing nor opening a long note waits for every
// block.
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

const key = new PluginKey<DecorationSet>("codeHighlight");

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

export function codeHighlightPlugin(name: string): Plugin<DecorationSet> {
  const rehighlight = (set: DecorationSet, doc: PmNode, from: number, to: number, seen: Set<number>) => {
    const size = doc.content.size;
    for (const { node, pos } of codeBlocksIn(doc, Math.max(0, Math.min(from, size)), Math.max(0, Math.min(to, size)), name)) {
      if (seen.has(pos)) continue;
      seen.add(pos);
      set = set.remove(set.find(pos, pos + node.nodeSize)).add(doc, blockDecorations(node, pos));
    }
    return set;
  };
  return new Plugin<DecorationSet>({
    key,
    state: {
      init: () => DecorationSet.empty,
      apply(tr, value) {
        const visible = tr.getMeta(key) as Array<[number, number]> | undefined;
        if (!tr.docChanged && !visible) return value;
        let set = value.map(tr.mapping, tr.doc);
        const seen = new Set<number>();
        for (const [from, to] of visible ?? []) set = rehighlight(set, tr.doc, from, to, seen);
        if (tr.docChanged) for (const [from, to] of changedRanges(tr)) set = rehighlight(set, tr.doc, from, to, seen);
        return set;
      },
    },
    props: {
      decorations: (state) => key.getState(state),
    },
  });
}
