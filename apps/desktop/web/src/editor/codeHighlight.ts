// Syntax highlighting of code blocks as decorations. Only the blocks a change
// touches are highlighted again, and a note's blocks are first highlighted in
// small slices after it opens, so neither typing nor opening a long note waits
// for every block.
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@tiptap/pm/state";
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
  set: DecorationSet;
  /** Start positions of blocks not highlighted yet, kept in order. */
  waiting: number[];
}

const key = new PluginKey<HighlightState>("codeHighlight");
const SLICE_MS = 12;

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

export function codeHighlightPlugin(name: string): Plugin<HighlightState> {
  let slice: ReturnType<typeof setTimeout> | null = null;
  const plugin: Plugin<HighlightState> = new Plugin<HighlightState>({
    key,
    state: {
      init: (_config, state: EditorState) => ({
        set: DecorationSet.empty,
        waiting: codeBlocksIn(state.doc, 0, state.doc.content.size, name).map((b) => b.pos),
      }),
      apply(tr, value) {
        const meta = tr.getMeta(key) as { done: number[]; decorations: Decoration[] } | undefined;
        if (!tr.docChanged && !meta) return value;
        let set = value.set.map(tr.mapping, tr.doc);
        let waiting = value.waiting.map((pos) => tr.mapping.map(pos));
        if (meta) {
          const done = new Set(meta.done);
          waiting = waiting.filter((p) => !done.has(p));
          set = set.add(tr.doc, meta.decorations);
        }
        if (tr.docChanged) {
          const size = tr.doc.content.size;
          const seen = new Set<number>();
          for (const [from, to] of changedRanges(tr)) {
            for (const { node, pos } of codeBlocksIn(tr.doc, Math.max(0, Math.min(from, size)), Math.max(0, Math.min(to, size)), name)) {
              if (seen.has(pos)) continue;
              seen.add(pos);
              set = set.remove(set.find(pos, pos + node.nodeSize)).add(tr.doc, blockDecorations(node, pos));
              waiting = waiting.filter((p) => p !== pos);
            }
          }
          // A position that no longer starts a block of ours is dropped.
          waiting = waiting.filter((p, i, all) => all.indexOf(p) === i && tr.doc.nodeAt(p)?.type.name === name);
        }
        return { set, waiting };
      },
    },
    props: {
      decorations: (state) => key.getState(state)?.set,
    },
    view: (view: EditorView) => {
      const work = () => {
        slice = null;
        if (view.isDestroyed) return;
        const state = key.getState(view.state);
        if (!state?.waiting.length) return;
        const started = performance.now();
        const done: number[] = [];
        const decorations: Decoration[] = [];
        for (const pos of state.waiting) {
          const node = view.state.doc.nodeAt(pos);
          done.push(pos);
          if (node?.type.name === name) decorations.push(...blockDecorations(node, pos));
          if (performance.now() - started > SLICE_MS) break;
        }
        view.dispatch(view.state.tr.setMeta(key, { done, decorations }).setMeta("addToHistory", false));
        if (key.getState(view.state)?.waiting.length) slice = setTimeout(work, 0);
      };
      slice = setTimeout(work, 0);
      return {
        destroy: () => {
          if (slice) clearTimeout(slice);
        },
      };
    },
  });
  return plugin;
}
