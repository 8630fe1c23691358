// Allowed HTML as document structure, the way the editor's own HTML reads back.
// Returns null for HTML whose meaning the structure cannot hold, so the caller
// keeps it verbatim instead of losing part of it.
import { normaliseColour } from "./colour";
import {
  cell,
  codeBlock,
  heading,
  highlightMark,
  image,
  linkMark,
  MAX_INDENT,
  paragraph,
  pushInline,
  sortMarks,
  text,
  type DocNode,
  type Mark,
  type TextAlign,
} from "./doc";
import type { HtmlElement, HtmlNode } from "./htmlParse";
import { markWikiLinks } from "./wikiLinks";

const BLOCK_ELEMENTS: ReadonlySet<string> = new Set([
  "p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol", "li", "blockquote", "pre", "table", "colgroup", "col",
  "thead", "tbody", "tfoot", "tr", "td", "th",
]);

const SIMPLE_MARKS: Record<string, Mark["type"]> = {
  strong: "bold",
  b: "bold",
  em: "italic",
  i: "italic",
  del: "strike",
  s: "strike",
  u: "underline",
  sup: "superscript",
  sub: "subscript",
  code: "code",
};

class Unrepresentable extends Error {}

function fail(): never {
  throw new Unrepresentable();
}

export function isBlockElement(name: string): boolean {
  return BLOCK_ELEMENTS.has(name);
}

function styleDeclarations(style: string | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const declaration of (style ?? "").split(";")) {
    const colon = declaration.indexOf(":");
    if (colon < 0) continue;
    out.set(declaration.slice(0, colon).trim().toLowerCase(), declaration.slice(colon + 1).trim());
  }
  return out;
}

function blockLayout(element: HtmlElement): { indent: number; textAlign: TextAlign | null } {
  const style = styleDeclarations(element.attrs.style);
  const align = style.get("text-align")?.toLowerCase();
  const textAlign = align === "left" || align === "center" || align === "right" || align === "justify" ? align : null;
  const margin = /^(\d+)em$/.exec(style.get("margin-left") ?? "");
  const indent = margin ? Math.min(MAX_INDENT, Math.floor(Number(margin[1]) / 2)) : 0;
  return { indent, textAlign };
}

/** The highlight colour of a "mark" element: its data-color, else its background colour. */
export function markColour(attrs: Record<string, string>): string | null {
  return normaliseColour(attrs["data-color"]) ?? normaliseColour(styleDeclarations(attrs.style).get("background-color"));
}

/** The mark an inline element stands for; undefined when it adds none. */
export function markOfElement(name: string, attrs: Record<string, string>): Mark | undefined {
  const simple = SIMPLE_MARKS[name];
  if (simple) return { type: simple };
  if (name === "mark") return highlightMark(markColour(attrs));
  if (name === "a" && attrs.href !== undefined) return linkMark(attrs.href, attrs.title ?? null);
  return undefined;
}

/** An "img" element as an image node; null when its source is a data URI or missing. */
export function imageOfElement(attrs: Record<string, string>, marks: Mark[]): DocNode | null {
  const src = attrs.src;
  if (src === undefined || /^\s*data:/i.test(src)) return null;
  return image(src, attrs.alt ?? null, attrs.title ?? null, marks);
}

// Inline content first becomes pieces; a "soft" piece is whitespace that only
// laid out the HTML source (it held a line end) and collapses like HTML does.
interface Piece {
  node: DocNode;
  soft: boolean;
}

const LAYOUT_WHITESPACE = /[ \t\f]*[\r\n][ \t\r\n\f]*/g;

function inlinePieces(nodes: HtmlNode[], marks: Mark[], out: Piece[]): void {
  for (const node of nodes) {
    if (node.kind === "text") {
      let last = 0;
      for (const m of node.text.matchAll(LAYOUT_WHITESPACE)) {
        if (m.index > last) out.push({ node: text(node.text.slice(last, m.index), marks), soft: false });
        out.push({ node: text(" ", marks), soft: true });
        last = m.index + m[0].length;
      }
      if (last < node.text.length) out.push({ node: text(node.text.slice(last), marks), soft: false });
      continue;
    }
    if (isBlockElement(node.name)) fail();
    if (node.name === "br") {
      out.push({ node: { type: "hardBreak", ...(marks.length ? { marks: sortMarks(marks) } : {}) }, soft: false });
    } else if (node.name === "img") {
      out.push({ node: imageOfElement(node.attrs, marks) ?? fail(), soft: false });
    } else {
      const mark = markOfElement(node.name, node.attrs);
      inlinePieces(node.children, mark ? [...marks.filter((m) => m.type !== mark.type), mark] : marks, out);
    }
  }
}

function endsWithSpace(node: DocNode | undefined): boolean {
  return node?.type === "text" && /\s$/.test(node.text ?? "");
}

function inlineContent(pieces: Piece[]): DocNode[] {
  let start = 0;
  let end = pieces.length;
  while (start < end && pieces[start]!.soft) start++;
  while (end > start && pieces[end - 1]!.soft) end--;
  const out: DocNode[] = [];
  for (let i = start; i < end; i++) {
    const piece = pieces[i]!;
    if (piece.soft && (pieces[i - 1]?.soft || endsWithSpace(out[out.length - 1]))) continue;
    pushInline(out, piece.node);
  }
  return markWikiLinks(out);
}

function isBlank(pieces: Piece[]): boolean {
  return pieces.every((p) => p.node.type === "text" && /^\s*$/.test(p.node.text ?? ""));
}

function blocks(nodes: HtmlNode[]): DocNode[] {
  const out: DocNode[] = [];
  let loose: Piece[] = [];
  const flushLoose = () => {
    if (!isBlank(loose)) out.push(paragraph(inlineContent(loose)));
    loose = [];
  };
  for (const node of nodes) {
    if (node.kind === "element" && isBlockElement(node.name)) {
      flushLoose();
      out.push(block(node));
    } else {
      inlinePieces([node], [], loose);
    }
  }
  flushLoose();
  return out;
}

function childElements(element: HtmlElement, allowed: (name: string) => boolean): HtmlElement[] {
  const out: HtmlElement[] = [];
  for (const child of element.children) {
    if (child.kind === "text") {
      if (child.text.trim() !== "") fail();
    } else if (allowed(child.name)) {
      out.push(child);
    } else {
      fail();
    }
  }
  return out;
}

function listItems(element: HtmlElement): DocNode[] {
  return childElements(element, (n) => n === "li").map((li) => {
    const content = blocks(li.children);
    return { type: "listItem", content: content.length ? content : [paragraph()] } as DocNode;
  });
}

function preformatted(element: HtmlElement): DocNode {
  let language: string | null = null;
  let source = element.children;
  const elements = source.filter((c) => c.kind === "element");
  if (elements.length === 1 && source.length === 1 && elements[0]!.kind === "element" && elements[0]!.name === "code") {
    const code = elements[0]!;
    const cls = /^language-(.+)$/.exec(code.attrs.class ?? "");
    language = cls ? cls[1]! : null;
    source = code.children;
  }
  if (source.some((c) => c.kind !== "text")) fail();
  const code = source.map((c) => (c.kind === "text" ? c.text : "")).join("");
  return codeBlock(code.startsWith("\n") ? code.slice(1) : code, language);
}

function table(element: HtmlElement): DocNode {
  const rows: HtmlElement[] = [];
  for (const part of childElements(element, (n) => ["colgroup", "thead", "tbody", "tfoot", "tr"].includes(n))) {
    if (part.name === "colgroup") childElements(part, (n) => n === "col");
    else if (part.name === "tr") rows.push(part);
    else rows.push(...childElements(part, (n) => n === "tr"));
  }
  if (rows.length === 0) fail();
  const cells = rows.map((row) => childElements(row, (n) => n === "td" || n === "th").map((c) => cell(c.name === "th", blocks(c.children))));
  const width = Math.max(...cells.map((r) => r.length));
  if (width === 0) fail();
  return {
    type: "table",
    content: cells.map((r) => {
      while (r.length < width) r.push(cell(false, []));
      return { type: "tableRow", content: r } as DocNode;
    }),
  };
}

function block(element: HtmlElement): DocNode {
  switch (element.name) {
    case "p": {
      const { indent, textAlign } = blockLayout(element);
      const pieces: Piece[] = [];
      inlinePieces(element.children, [], pieces);
      return paragraph(inlineContent(pieces), indent, textAlign);
    }
    case "h1":
    case "h2":
    case "h3":
    case "h4":
    case "h5":
    case "h6": {
      const { indent, textAlign } = blockLayout(element);
      const pieces: Piece[] = [];
      inlinePieces(element.children, [], pieces);
      return heading(Number(element.name[1]), inlineContent(pieces), indent, textAlign);
    }
    case "ul":
      return { type: "bulletList", content: listItems(element) };
    case "ol":
      return { type: "orderedList", attrs: { start: 1 }, content: listItems(element) };
    case "blockquote": {
      const content = blocks(element.children);
      return { type: "blockquote", content: content.length ? content : [paragraph()] };
    }
    case "pre":
      return preformatted(element);
    case "table":
      return table(element);
    default:
      return fail();
  }
}

/** The blocks that allowed HTML stands for, or null when they would not hold all of it. */
export function htmlBlocks(nodes: HtmlNode[]): DocNode[] | null {
  try {
    const out = blocks(nodes);
    return out.length ? out : null;
  } catch (e) {
    if (e instanceof Unrepresentable) return null;
    throw e;
  }
}
