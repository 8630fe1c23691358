// The outline of a note: its ATX and HTML headings with their line numbers in the whole text.
import { splitFrontMatter } from "../markdown/frontMatter";

export interface HeadingEntry {
  title: string;
  level: number;
  line: number;
}

const FENCE_OPEN = /^ {0,3}(`{3,}|~{3,})/;
const HTML_HEADING = /^\s*<h([1-6])(?:\s[^>]*)?>(.*)<\/h\1>\s*$/i;
const ATX_HEADING = /^ {0,3}(#{1,6})[ \t]+(\S.*)$/;
const entities: Record<string, string> = { "&lt;": "<", "&gt;": ">", "&quot;": '"', "&amp;": "&" };

function htmlTitle(inner: string): string {
  // One pass, so "&amp;lt;" stays the text "&lt;".
  return inner.replace(/<[^>]*>/g, "").replace(/&(?:lt|gt|quot|amp);/g, (e) => entities[e]!).trim();
}

function atxTitle(text: string): string {
  // A closing run of "#" counts only after a blank, so "# C#" keeps its "#".
  return ` ${text}`.replace(/[ \t]+#+[ \t]*$/, "").trim();
}

export function outlineHeadings(text: string): HeadingEntry[] {
  const { prefix, body } = splitFrontMatter(text);
  const offset = prefix.split("\n").length - 1;
  const entries: HeadingEntry[] = [];
  let fence: { char: string; length: number } | null = null;
  body.split("\n").forEach((raw, index) => {
    const line = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    if (fence) {
      const close = /^ {0,3}(`+|~+)\s*$/.exec(line);
      if (close && close[1]![0] === fence.char && close[1]!.length >= fence.length) fence = null;
      return;
    }
    const open = FENCE_OPEN.exec(line);
    if (open) {
      fence = { char: open[1]![0]!, length: open[1]!.length };
      return;
    }
    const html = HTML_HEADING.exec(line);
    const atx = html ? null : ATX_HEADING.exec(line);
    const heading = html
      ? { title: htmlTitle(html[2]!), level: Number(html[1]) }
      : atx
        ? { title: atxTitle(atx[2]!), level: atx[1]!.length }
        : null;
    if (heading && heading.title !== "") entries.push({ ...heading, line: index + offset + 1 });
  });
  return entries;
}

/** Levels 5 and 6 are indented like level 4. */
export function outlineIndent(level: number): number {
  return 8 + (Math.min(level, 4) - 1) * 14;
}

const MARKDOWN_PUNCTUATION = /\\([!"#$%&'()*+,\-./:;<=>?@[\\\]^_`{|}~])/g;

/** Heading text as both the note text and the rendered editor show it. */
export function normaliseHeading(text: string): string {
  return text
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, "$1")
    .replace(/<[^>]*>/g, "")
    .replace(MARKDOWN_PUNCTUATION, "$1")
    .replace(/[*_~`]/g, "")
    .replace(/\s+/g, " ")
    .trim();
}

export interface RenderedHeading {
  level: number;
  text: string;
}

/**
 * For each entry the index of its rendered heading, or -1. Equal counts pair in order;
 * otherwise each entry takes the next heading of its level with the same text.
 */
export function matchHeadings(entries: readonly HeadingEntry[], rendered: readonly RenderedHeading[]): number[] {
  if (entries.length === rendered.length) return entries.map((_, i) => i);
  let from = 0;
  return entries.map((entry) => {
    const title = normaliseHeading(entry.title);
    for (let i = from; i < rendered.length; i++) {
      const heading = rendered[i]!;
      if (heading.level === entry.level && normaliseHeading(heading.text) === title) {
        from = i + 1;
        return i;
      }
    }
    return -1;
  });
}

export const readingLineOffset = 80;

/** The last matched entry whose heading top has reached the reading line, or null. */
export function activeByTops(tops: readonly (number | null)[], areaTop: number): number | null {
  let active: number | null = null;
  tops.forEach((top, i) => {
    if (top !== null && top <= areaTop + readingLineOffset) active = i;
  });
  return active;
}

/** The last entry at or above the cursor's line, or null. */
export function activeByLine(entries: readonly HeadingEntry[], line: number): number | null {
  let active: number | null = null;
  entries.forEach((entry, i) => {
    if (entry.line <= line) active = i;
  });
  return active;
}
