// Top-level blocks of a long note that are far from the screen stand as empty
// boxes until they come near it: a note of thousands of blocks then opens,
// lays out and takes keys at the cost of the few hundred around the screen.
// Which blocks stand so is decided once, when the note is loaded; blocks
// standing next to each other form a run, whose first box is as tall as the
// run is estimated to be and whose others are not laid out at all. A run is
// drawn whole (its node views made afresh) once one of its blocks comes near
// the screen, holds an end of the selection or is touched by a change, and
// never goes back; runs are kept short, so that drawing one stays cheap in a
// note with few headings. Headings always show: the outline finds them in the
// page.
import { Extension, type NodeViewRendererProps } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { Plugin, PluginKey, Selection, TextSelection, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView, type NodeView } from "@tiptap/pm/view";

/** Blocks drawn on each side of those on screen. */
export const DRAWN_MARGIN = 150;
/** Blocks drawn from the top when a note opens (its first screen and the margin below it). */
const FIRST_DRAWN = DRAWN_MARGIN + 50;
/** A note of no more top-level blocks than this is drawn whole. */
const FAR_FROM = 2 * DRAWN_MARGIN;
/** Most blocks of a run. */
const RUN_BLOCKS = 50;
/** Characters of a line, for a block's height before it is drawn. */
const LINE_CHARACTERS = 60;
const FAR_CLASS = "far-block";

/** Not laid out, from the start: the page's editor style holds `display: none` for it. */
export const HIDDEN_CLASS = "far-block-hidden";

/** The rules sizing the boxes of an editor whose element matches `editor`, a line being `line` tall. */
export function boxRules(editor: string, line: string): string {
  const rules = [];
  for (let n = 1; n <= MOST_LINES; n++) rules.push(`${editor} > .${FAR_CLASS}-${n} { height: calc(${line} * ${n}); }`);
  return rules.join("\n");
}

/** Blocks that stood far next to each other when the note was loaded. */
interface Run {
  first: PmNode;
  lines: number;
  blocks: number;
}

interface FarState {
  /** The blocks that stood far when the note was loaded, with their runs. */
  far: ReadonlyMap<PmNode, Run>;
  /** Those of them drawn since: a node decoration each, so the view makes their node views afresh. */
  drawn: DecorationSet;
}

export const farBlocksKey = new PluginKey<FarState>("farBlocks");

const isDrawn = (decorations: readonly Decoration[]) => decorations.some((d) => (d.spec as { drawn?: boolean }).drawn);
const drawnMark = (pos: number, node: PmNode) => Decoration.node(pos, pos + node.nodeSize, {}, { drawn: true });

/** Most lines a box is sized for; a longer run is that tall until drawn. */
export const MOST_LINES = 400;

/**
 * Lines a block takes when drawn, roughly, from its size alone (a block
 * stands far unread): a code block's lines, otherwise its length over a line.
 */
export function blockLines(node: PmNode): number {
  const text = node.type.name === "codeBlock" ? node.firstChild?.text : undefined;
  return text !== undefined ? text.split("\n").length + 1 : 1 + Math.floor(node.content.size / LINE_CHARACTERS);
}

/** The node behind each standing box, for the screen watcher. */
const boxes = new WeakMap<Element, PmNode>();

/** The node a box stands for, or undefined for an element that is not one. */
export function farNodeOf(el: Element): PmNode | undefined {
  return boxes.get(el);
}

/** True for a box that is not laid out (its run's first box holds its height). */
export function isHiddenBox(el: Element): boolean {
  return el.classList.contains(HIDDEN_CLASS);
}

/**
 * The node view of a block that stands far from the screen: an empty box of
 * its estimated height. Null for every other node, which is drawn as usual.
 */
export function farBlockView({ node, view, decorations }: Pick<NodeViewRendererProps, "node" | "view" | "decorations">): NodeView | null {
  const run = farBlocksKey.getState(view.state)?.far.get(node);
  if (!run || isDrawn(decorations)) return null;
  const dom = document.createElement("div");
  // A class per height rather than a style each: boxes alike share their style.
  dom.className = run.first === node ? `${FAR_CLASS} ${FAR_CLASS}-${Math.min(MOST_LINES, run.lines)}` : `${FAR_CLASS} ${HIDDEN_CLASS}`;
  boxes.set(dom, node);
  return {
    dom,
    update: (next, decos) => next === node && !isDrawn(decos),
    ignoreMutation: () => true,
    stopEvent: () => false,
  };
}

/** True while some block of the editor's note still stands far. */
export function hasFarBlocks(state: EditorState): boolean {
  return Boolean(farBlocksKey.getState(state)?.far.size);
}

/** Draws the given top-level blocks, found by their nodes. */
export function drawBlocks(view: EditorView, nodes: readonly PmNode[]): void {
  if (nodes.length) view.dispatch(view.state.tr.setMeta(farBlocksKey, nodes).setMeta("addToHistory", false));
}

/** The top-level blocks overlapping [from, to], with their positions. */
function topBlocks(doc: PmNode, from: number, to: number): Array<{ node: PmNode; pos: number }> {
  const out: Array<{ node: PmNode; pos: number }> = [];
  doc.nodesBetween(Math.max(0, from), Math.min(doc.content.size, to), (node, pos) => {
    out.push({ node, pos });
    return false;
  });
  return out;
}

function changedRanges(tr: Transaction): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  tr.mapping.maps.forEach((map, i) => {
    const rest = tr.mapping.slice(i + 1);
    map.forEach((_a, _b, from, to) => ranges.push([rest.map(from, -1), rest.map(to, 1)]));
  });
  return ranges;
}

function apply(tr: Transaction, s: FarState, next: EditorState): FarState {
  if (!s.far.size) return s;
  const doc = next.doc;
  let drawn = tr.docChanged ? s.drawn.map(tr.mapping, doc) : s.drawn;
  const added: Decoration[] = [];
  // No two nodes start at the same place.
  const addedAt = new Set<number>();
  const runs = new Set<Run>();
  const draw = (node: PmNode, pos: number) => {
    const run = s.far.get(node);
    if (!run || addedAt.has(pos)) return;
    const end = pos + node.nodeSize;
    if (drawn.find(pos, end, (spec) => spec.drawn).some((d) => d.from === pos && d.to === end)) return;
    added.push(drawnMark(pos, node));
    addedAt.add(pos);
    runs.add(run);
  };
  const wanted = tr.getMeta(farBlocksKey) as readonly PmNode[] | undefined;
  for (const node of wanted ?? []) {
    const run = s.far.get(node);
    if (run) runs.add(run);
  }
  if (tr.docChanged) {
    // Whatever a change touched, at any depth: a block moved by it may have stood far at the top.
    for (const [from, to] of changedRanges(tr)) {
      doc.nodesBetween(Math.max(0, from - 1), Math.min(doc.content.size, to + 1), (node, pos) => {
        draw(node, pos);
        return !node.isTextblock;
      });
    }
  }
  if (tr.docChanged || tr.selectionSet) {
    const { anchor, head } = next.selection;
    // Both blocks around an end that lies between two (a node selected, the very start).
    for (const at of [anchor, head]) for (const { node, pos } of topBlocks(doc, at - 1, at + 1)) draw(node, pos);
  }
  // The rest of each run drawn: its first box held the height of them all.
  if (runs.size) {
    doc.forEach((node, pos) => {
      const run = s.far.get(node);
      if (run && runs.has(run)) draw(node, pos);
    });
  }
  if (added.length) drawn = drawn.add(doc, added);
  return drawn === s.drawn ? s : { far: s.far, drawn };
}

/** The top-level blocks within `reach` of the selection's head that still stand far. */
function farAround(state: EditorState, reach: number): PmNode[] {
  const doc = state.doc;
  const index = state.selection.$head.index(0);
  const s = farBlocksKey.getState(state)!;
  const out: PmNode[] = [];
  for (let i = Math.max(0, index - reach); i <= Math.min(doc.childCount - 1, index + reach); i++) {
    const node = doc.child(i);
    if (s.far.has(node)) out.push(node);
  }
  return out;
}

const PAGE_KEYS = new Set(["PageUp", "PageDown"]);
const LINE_KEYS = new Set(["ArrowUp", "ArrowDown", "ArrowLeft", "ArrowRight"]);

export const FarBlocks = Extension.create({
  name: "farBlocks",

  addKeyboardShortcuts() {
    // The browser's own moves to the note's ends stop at the last drawn block.
    const toEnd = (end: boolean, extend: boolean) => () => {
      const { state, view } = this.editor;
      if (!hasFarBlocks(state)) return false;
      const target = end ? Selection.atEnd(state.doc) : Selection.atStart(state.doc);
      const selection = extend ? TextSelection.between(state.selection.$anchor, target.$head) : target;
      view.dispatch(state.tr.setSelection(selection).scrollIntoView());
      return true;
    };
    return {
      "Mod-Home": toEnd(false, false),
      "Mod-End": toEnd(true, false),
      "Shift-Mod-Home": toEnd(false, true),
      "Shift-Mod-End": toEnd(true, true),
    };
  },

  addProseMirrorPlugins() {
    return [
      new Plugin<FarState>({
        key: farBlocksKey,
        state: {
          init: (_config, state) => {
            const far = new Map<PmNode, Run>();
            if (state.doc.childCount > FAR_FROM) {
              let run: Run | null = null;
              state.doc.forEach((node, _offset, index) => {
                if (index < FIRST_DRAWN || node.type.name === "heading") {
                  run = null;
                  return;
                }
                if (run?.blocks === RUN_BLOCKS) run = null;
                run ??= { first: node, lines: 0, blocks: 0 };
                run.lines += blockLines(node);
                run.blocks++;
                far.set(node, run);
              });
            }
            return { far, drawn: DecorationSet.empty };
          },
          apply: (tr, s, _old, next) => apply(tr, s, next),
        },
        props: {
          decorations: (state) => farBlocksKey.getState(state)?.drawn,
          // The browser moves the cursor over what is drawn: the blocks it may move into are drawn first.
          handleKeyDown: (view, event) => {
            if (!hasFarBlocks(view.state) || view.composing) return false;
            const reach = PAGE_KEYS.has(event.key) ? DRAWN_MARGIN : LINE_KEYS.has(event.key) ? 2 : 0;
            if (reach) drawBlocks(view, farAround(view.state, reach));
            return false;
          },
        },
      }),
    ];
  },
});
