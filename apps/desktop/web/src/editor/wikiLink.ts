// "[[title]]" carries the wikiLink mark; after every change the touched text
// blocks get the mark on exactly their wiki links, in the same change.
import { Mark } from "@tiptap/core";
import { Plugin, PluginKey } from "@tiptap/pm/state";
import type { DocNode } from "../markdown/doc";
import { wikiLinkChanges } from "../markdown/wikiLinks";

export const WikiLink = Mark.create({
  name: "wikiLink",
  inclusive: false,
  code: true,
  parseHTML: () => [{ tag: "span[data-wiki-link]" }],
  renderHTML: () => ["span", { "data-wiki-link": "", class: "wiki-link" }, 0],

  addProseMirrorPlugins() {
    const markType = this.type;
    return [
      new Plugin({
        key: new PluginKey("wikiLinkMarking"),
        appendTransaction: (transactions, _old, state) => {
          if (!transactions.some((tr) => tr.docChanged)) return null;
          let ranges: Array<[number, number]> = [];
          for (const tr of transactions) {
            ranges = ranges.map(([from, to]) => [tr.mapping.map(from, -1), tr.mapping.map(to, 1)]);
            tr.mapping.maps.forEach((map, i) => {
              const rest = tr.mapping.slice(i + 1);
              map.forEach((_a, _b, from, to) => ranges.push([rest.map(from, -1), rest.map(to, 1)]));
            });
          }
          const size = state.doc.content.size;
          const mapped = ranges.map(([from, to]) => [Math.min(from, size), Math.min(to, size)] as const);
          const tr = state.tr;
          const seen = new Set<number>();
          for (const [from, to] of mapped) {
            state.doc.nodesBetween(Math.max(0, from - 1), Math.min(state.doc.content.size, to + 1), (node, pos) => {
              if (!node.isTextblock) return true;
              if (seen.has(pos) || node.type.spec.code || !node.type.allowsMarkType(markType)) return false;
              seen.add(pos);
              const wanted = wikiLinkChanges((node.toJSON().content ?? []) as DocNode[]);
              if (!wanted) return false;
              const start = pos + 1;
              tr.removeMark(start, start + node.content.size, markType);
              for (const [a, b] of wanted) tr.addMark(start + a, start + b, markType.create());
              return false;
            });
          }
          return tr.docChanged ? tr : null;
        },
      }),
    ];
  },
});
