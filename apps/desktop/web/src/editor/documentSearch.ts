// Find and replace: the search lives in the editor's state so its highlights
// follow every edit, and the current match keeps its place through typing.
import { Extension } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { closeHistory } from "@tiptap/pm/history";
import { Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet, type EditorView } from "@tiptap/pm/view";
import { activeAfterEdit, findInRuns, type MatchRange, type TextRun } from "./findMatches";

export interface SearchState {
  query: string;
  matchCase: boolean;
  matches: MatchRange[];
  active: number;
  /** Every match highlighted; kept by mapping, so an edit redraws only what it touched. */
  highlights: DecorationSet;
}

declare module "@tiptap/core" {
  interface Commands<ReturnType> {
    documentSearch: {
      setSearch: (query: string, matchCase: boolean) => ReturnType;
      stepMatch: (step: -1 | 0 | 1) => ReturnType;
      replaceMatches: (replacement: string, all: boolean) => ReturnType;
    };
  }
}

export const searchKey = new PluginKey<SearchState>("documentSearch");

type SearchMeta = { query: string; matchCase: boolean } | { active: number };

type Block = { node: PmNode; pos: number };

function textblocks(doc: PmNode, from = 0, to = doc.content.size): Block[] {
  const blocks: Block[] = [];
  doc.nodesBetween(from, to, (node, pos) => {
    if (node.isTextblock) {
      blocks.push({ node, pos });
      return false;
    }
    return true;
  });
  return blocks;
}

function* textRuns(blocks: Iterable<Block>): Generator<TextRun> {
  for (const { node, pos } of blocks) {
    let run = "";
    let runFrom = pos + 1;
    let offset = pos + 1;
    for (let i = 0; i < node.childCount; i++) {
      const child = node.child(i);
      if (child.isText) {
        if (!run) runFrom = offset;
        run += child.text;
      } else {
        if (run) yield { text: run, from: runFrom };
        run = "";
      }
      offset += child.nodeSize;
    }
    if (run) yield { text: run, from: runFrom };
  }
}

export function computeMatches(doc: PmNode, query: string, matchCase: boolean): MatchRange[] {
  return query ? findInRuns(textRuns(textblocks(doc)), query, matchCase) : [];
}

/**
 * The matches after an edit: those of untouched blocks mapped, those of the
 * blocks the edit touched found again, so an edit costs what it touched.
 */
const matchDecoration = (m: MatchRange) => Decoration.inline(m.from, m.to, { class: "find-match" });

function matchesAfter(
  tr: Transaction,
  old: readonly MatchRange[],
  highlights: DecorationSet,
  query: string,
  matchCase: boolean,
): { matches: MatchRange[]; highlights: DecorationSet } {
  const doc = tr.doc;
  const size = doc.content.size;
  const touched = new Map<number, Block>();
  tr.steps.forEach((step, i) => {
    const rest = tr.mapping.slice(i + 1);
    const ranges: Array<[number, number]> = [];
    step.getMap().forEach((_a, _b, from, to) => ranges.push([rest.map(from, -1), rest.map(to, 1)]));
    const at = (step as { pos?: number }).pos;
    if (!ranges.length && typeof at === "number") ranges.push([rest.map(at, -1), rest.map(at, 1) + 1]);
    for (const [from, to] of ranges) {
      for (const block of textblocks(doc, Math.max(0, Math.min(from, size)), Math.max(0, Math.min(to, size)))) touched.set(block.pos, block);
    }
  });
  const spans = [...touched.values()].map((b) => [b.pos, b.pos + b.node.nodeSize] as const);
  const inTouched = (pos: number) => spans.some(([from, to]) => pos >= from && pos < to);
  const kept: MatchRange[] = [];
  for (const m of old) {
    const from = tr.mapping.mapResult(m.from, 1);
    const to = tr.mapping.mapResult(m.to, -1);
    if (from.deleted || to.deleted || to.pos <= from.pos || inTouched(from.pos)) continue;
    kept.push({ from: from.pos, to: to.pos });
  }
  const found = findInRuns(textRuns([...touched.values()].sort((a, b) => a.pos - b.pos)), query, matchCase);
  let set = highlights.map(tr.mapping, doc);
  for (const [from, to] of spans) set = set.remove(set.find(from, to));
  set = set.add(doc, found.map(matchDecoration));
  return { matches: [...kept, ...found].sort((a, b) => a.from - b.from), highlights: set };
}

function clamp(active: number, matches: readonly MatchRange[]): number {
  return Math.max(0, Math.min(active, matches.length - 1));
}

export function searchState(state: EditorState): SearchState {
  return searchKey.getState(state) ?? { query: "", matchCase: false, matches: [], active: 0, highlights: DecorationSet.empty };
}

/** Counts the changes that asked for the current match to be shown. */
const revealKey = new PluginKey<number>("revealMatch");

function scrollToActive(tr: Transaction, s: SearchState): Transaction {
  const m = s.matches[s.active];
  return m ? tr.setSelection(TextSelection.create(tr.doc, m.from, m.to)).scrollIntoView().setMeta(revealKey, true) : tr;
}

/**
 * The view scrolls to its selection only while the page's selection is in
 * the editor; with the find panel's field focused it is not, so the match is
 * brought into view here, a third down its scrolling area.
 */
function showActive(view: EditorView): void {
  if (view.hasFocus()) return;
  const s = searchState(view.state);
  const m = s.matches[s.active];
  if (!m) return;
  let scroller: HTMLElement | null = view.dom.parentElement;
  while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
  if (!scroller) return;
  const at = view.coordsAtPos(m.from);
  const area = scroller.getBoundingClientRect();
  if (at.top >= area.top && at.bottom <= area.bottom) return;
  scroller.scrollTop += at.top - area.top - area.height / 3;
}

export const DocumentSearch = Extension.create({
  name: "documentSearch",

  addCommands() {
    return {
      setSearch:
        (query, matchCase) =>
        ({ tr, dispatch }) => {
          if (dispatch) tr.setMeta(searchKey, { query, matchCase } satisfies SearchMeta);
          return true;
        },
      stepMatch:
        (step) =>
        ({ state, tr, dispatch, view }) => {
          const s = searchState(state);
          const n = s.matches.length;
          if (!n || view.composing) return false;
          const active = (s.active + step + n) % n;
          if (dispatch) scrollToActive(tr.setMeta(searchKey, { active } satisfies SearchMeta), { ...s, active });
          return true;
        },
      replaceMatches:
        (replacement, all) =>
        ({ state, dispatch, view }) => {
          const s = searchState(state);
          if (!s.matches.length || view.composing || /[\r\n]/.test(replacement)) return false;
          const targets = all ? s.matches : [s.matches[s.active]!];
          const tr = state.tr;
          for (let i = targets.length - 1; i >= 0; i--) {
            const { from, to } = targets[i]!;
            if (state.doc.textBetween(from, to) === replacement) continue;
            if (replacement) tr.replaceWith(from, to, state.schema.text(replacement, state.doc.nodeAt(from)?.marks));
            else tr.delete(from, to);
          }
          if (!tr.docChanged) return false;
          // One undo step of its own, apart from the typing before it (see `replaceAndSeal` for after).
          if (dispatch) closeHistory(tr);
          return true;
        },
    };
  },

  addProseMirrorPlugins() {
    return [
      new Plugin<SearchState>({
        key: searchKey,
        state: {
          init: () => ({ query: "", matchCase: false, matches: [], active: 0, highlights: DecorationSet.empty }),
          apply: (tr, s, _old, next) => {
            const meta = tr.getMeta(searchKey) as SearchMeta | undefined;
            if (meta && "query" in meta) {
              const matches = computeMatches(next.doc, meta.query, meta.matchCase);
              return { query: meta.query, matchCase: meta.matchCase, matches, active: 0, highlights: DecorationSet.create(next.doc, matches.map(matchDecoration)) };
            }
            let result = s;
            if (tr.docChanged && s.query) {
              const { matches, highlights } = matchesAfter(tr, s.matches, s.highlights, s.query, s.matchCase);
              const old = s.matches[s.active];
              const active = old ? activeAfterEdit(matches, tr.mapping.map(old.from, -1)) : 0;
              result = { ...s, matches, active, highlights };
            }
            if (meta && "active" in meta) result = { ...result, active: meta.active };
            return result === s ? s : { ...result, active: clamp(result.active, result.matches) };
          },
        },
        props: {
          decorations: (state) => searchKey.getState(state)?.highlights,
        },
      }),
      // The current match on its own, over the others: its class joins theirs.
      new Plugin<number>({
        key: revealKey,
        state: {
          init: () => 0,
          apply: (tr, n) => (tr.getMeta(revealKey) ? n + 1 : n),
        },
        view: () => ({
          update: (view, previous) => {
            if (revealKey.getState(view.state) !== revealKey.getState(previous)) showActive(view);
          },
        }),
        props: {
          decorations(state) {
            const s = searchKey.getState(state);
            const m = s?.matches[s.active];
            return m ? DecorationSet.create(state.doc, [Decoration.inline(m.from, m.to, { class: "find-match-current" })]) : DecorationSet.empty;
          },
        },
      }),
    ];
  },
});

/** Selects the current match and scrolls to it without taking the focus. */
export function revealActive(tr: Transaction, state: EditorState): Transaction {
  return scrollToActive(tr, searchState(state));
}

/** Replaces, then closes the undo step so typing after it is a step of its own. */
export function replaceAndSeal(editor: import("@tiptap/core").Editor, replacement: string, all: boolean): boolean {
  if (!editor.commands.replaceMatches(replacement, all)) return false;
  editor.view.dispatch(closeHistory(editor.state.tr));
  return true;
}
