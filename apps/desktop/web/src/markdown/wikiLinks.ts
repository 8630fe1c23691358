// "[[title]]" in text carries the wikiLink mark. While editing, the marks of a
// block are recomputed from its text; code and atoms never join a match.
import { hasMark, pushInline, sortMarks, type DocNode } from "./doc";

export type Range = readonly [from: number, to: number];

const WIKI_LINK = /\[\[[^[\]\r\n]+\]\]/g;
const OBJECT_REPLACEMENT = "\ufffc";

/** Merges ranges that touch or overlap; input in ascending order. */
export function mergeRanges(ranges: readonly Range[]): Range[] {
  const out: Array<[number, number]> = [];
  for (const [from, to] of ranges) {
    const last = out[out.length - 1];
    if (last && from <= last[1]) last[1] = Math.max(last[1], to);
    else out.push([from, to]);
  }
  return out;
}

/** The wiki-link ranges of a text, adjacent matches joined. */
export function wikiLinkRanges(text: string): Range[] {
  return mergeRanges([...text.matchAll(WIKI_LINK)].map((m) => [m.index, m.index + m[0].length] as const));
}

/**
 * The text a block's wiki links are found in: one position per position of the
 * block, atoms and code-marked text replaced so no match can cross them.
 */
export function blockScanText(content: readonly DocNode[]): string {
  return content
    .map((node) => {
      if (node.type !== "text") return OBJECT_REPLACEMENT;
      const value = node.text ?? "";
      return hasMark(node, "code") ? OBJECT_REPLACEMENT.repeat(value.length) : value;
    })
    .join("");
}

/** The ranges that currently carry the mark in a block (offsets within its content). */
export function markedRanges(content: readonly DocNode[]): Range[] {
  const ranges: Range[] = [];
  let offset = 0;
  for (const node of content) {
    const size = node.type === "text" ? (node.text ?? "").length : 1;
    if (node.type === "text" && hasMark(node, "wikiLink")) ranges.push([offset, offset + size]);
    offset += size;
  }
  return mergeRanges(ranges);
}

export function sameRanges(a: readonly Range[], b: readonly Range[]): boolean {
  return a.length === b.length && a.every(([from, to], i) => from === b[i]![0] && to === b[i]![1]);
}

/** The ranges a block's wiki-link marks should have, or null when they already have them. */
export function wikiLinkChanges(content: readonly DocNode[]): Range[] | null {
  const wanted = wikiLinkRanges(blockScanText(content));
  return sameRanges(wanted, markedRanges(content)) ? null : wanted;
}

/** The block's inline content with the wiki-link mark on exactly its wiki links. */
export function markWikiLinks(content: readonly DocNode[]): DocNode[] {
  const wanted = wikiLinkChanges(content);
  if (!wanted) return [...content];
  const out: DocNode[] = [];
  let offset = 0;
  for (const node of content) {
    if (node.type !== "text") {
      out.push(node);
      offset += 1;
      continue;
    }
    const value = node.text ?? "";
    const others = (node.marks ?? []).filter((m) => m.type !== "wikiLink");
    let at = 0;
    while (at < value.length) {
      const position = offset + at;
      const inside = wanted.find(([from, to]) => from <= position && position < to);
      const boundary = inside ? inside[1] : Math.min(...wanted.map(([from]) => from).filter((from) => from > position), offset + value.length);
      const end = Math.min(boundary, offset + value.length) - offset;
      const marks = inside ? sortMarks([...others, { type: "wikiLink" }]) : others;
      pushInline(out, marks.length ? { type: "text", text: value.slice(at, end), marks } : { type: "text", text: value.slice(at, end) });
      at = end;
    }
    offset += value.length;
  }
  return out;
}
