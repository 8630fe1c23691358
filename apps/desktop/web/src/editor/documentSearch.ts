// Find and replace: the search lives in the editor's state so its highlights
// follow every edit, and the current match keeps its place through typing.
import { Extension } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { closeHistory } from "@tiptap/pm/history";
import { Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from "@tiptap/pm/state";
import { Decoration, DecorationSet } from "@tiptap/pm/view";
import { activeAfterEdit, findInRuns, type MatchRange, type TextRun } from "./findMatches";

export interface SearchState {
  query: string;
  matchCase: boolean;
  matches: MatchRange[];
  active: number;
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

function* textRuns(doc: PmNode): Generator<TextRun> {
  const blocks: Array<{ node: PmNode; pos: number }> = [];
  doc.descendants((node, pos) => {
    if (node.isTextblock) {
      blocks.push({ node, pos });
      return false;
    }
    return true;
  });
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
  return query ? findInRuns(textRuns(doc), query, matchCase) : [];
}

function clamp(active: number, matches: readonly MatchRange[]): number {
  return Math.max(0, Math.min(active, matches.length - 1));
}

export function searchState(state: EditorState): SearchState {
  return searchKey.getState(state) ?? { query: "", matchCase: false, matches: [], active: 0 };
}

function scrollToActive(tr: Transaction, s: SearchState): Transaction {
  const m = s.matches[s.active];
  return m ? tr.setSelection(TextSelection.create(tr.doc, m.from, m.to)).scrollIntoView() : tr;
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
          init: () => ({ query: "", matchCase: false, matches: [], active: 0 }),
          apply: (tr, s, _old, next) => {
            const meta = tr.getMeta(searchKey) as SearchMeta | undefined;
            if (meta && "query" in meta) {
              return { query: meta.query, matchCase: meta.matchCase, matches: computeMatches(next.doc, meta.query, meta.matchCase), active: 0 };
            }
            let result = s;
            if (tr.docChanged && s.query) {
              const matches = computeMatches(next.doc, s.query, s.matchCase);
              const old = s.matches[s.active];
              const active = old ? activeAfterEdit(matches, tr.mapping.map(old.from, -1)) : 0;
              result = { ...s, matches, active };
            }
            if (meta && "active" in meta) result = { ...result, active: meta.active };
            return result === s ? s : { ...result, active: clamp(result.active, result.matches) };
          },
        },
        props: {
          decorations(state) {
            const s = searchKey.getState(state);
            if (!s || !s.matches.length) return DecorationSet.empty;
            return DecorationSet.create(
              state.doc,
              s.matches.map((m, i) => Decoration.inline(m.from, m.to, { class: i === s.active ? "find-match find-match-current" : "find-match" })),
            );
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
