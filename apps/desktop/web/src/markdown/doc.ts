// The editor's document as JSON: the node and mark names and attributes of its
// schema. Readers produce it, writers consume it; the editor loads it directly.

export type Attrs = Record<string, unknown>;

export interface Mark {
  type: MarkName;
  attrs?: Attrs;
}

export interface DocNode {
  type: NodeName;
  attrs?: Attrs;
  content?: DocNode[];
  marks?: Mark[];
  text?: string;
}

export type NodeName =
  | "doc"
  | "paragraph"
  | "heading"
  | "blockquote"
  | "bulletList"
  | "orderedList"
  | "listItem"
  | "taskList"
  | "taskItem"
  | "codeBlock"
  | "horizontalRule"
  | "table"
  | "tableRow"
  | "tableHeader"
  | "tableCell"
  | "preservedHtml"
  | "footnoteDefinition"
  | "image"
  | "hardBreak"
  | "preservedInlineHtml"
  | "footnoteReference"
  | "standardInlineSource"
  | "text";

export type MarkName =
  | "link"
  | "bold"
  | "italic"
  | "strike"
  | "code"
  | "underline"
  | "highlight"
  | "superscript"
  | "subscript"
  | "wikiLink"
  | "boldProbe"
  | "italicProbe";

export type TextAlign = "left" | "center" | "right" | "justify";
export type CellAlign = "left" | "center" | "right";

export const MAX_INDENT = 8;

// One fixed order for the marks of a text node, so equal documents are equal JSON.
const MARK_ORDER: readonly MarkName[] = [
  "link",
  "bold",
  "italic",
  "strike",
  "code",
  "underline",
  "highlight",
  "superscript",
  "subscript",
  "wikiLink",
  "boldProbe",
  "italicProbe",
];

export function sortMarks(marks: Mark[]): Mark[] {
  return [...marks].sort((a, b) => MARK_ORDER.indexOf(a.type) - MARK_ORDER.indexOf(b.type));
}

export function markAttrsEqual(a: Mark, b: Mark): boolean {
  if (a.type !== b.type) return false;
  const aa = a.attrs ?? {};
  const ba = b.attrs ?? {};
  const keys = new Set([...Object.keys(aa), ...Object.keys(ba)]);
  for (const k of keys) if ((aa[k] ?? null) !== (ba[k] ?? null)) return false;
  return true;
}

export function sameMarkSet(a: readonly Mark[] | undefined, b: readonly Mark[] | undefined): boolean {
  const x = a ?? [];
  const y = b ?? [];
  if (x.length !== y.length) return false;
  return x.every((m) => y.some((n) => markAttrsEqual(m, n)));
}

export function hasMark(node: DocNode, type: MarkName): boolean {
  return (node.marks ?? []).some((m) => m.type === type);
}

export function findMark(node: DocNode, type: MarkName): Mark | undefined {
  return (node.marks ?? []).find((m) => m.type === type);
}

export function attr<T>(node: { attrs?: Attrs }, name: string, fallback: T): T {
  const value = node.attrs?.[name];
  return value === undefined || value === null ? fallback : (value as T);
}

// Constructors with every attribute of the schema, in the schema's order.

export function text(value: string, marks: Mark[] = []): DocNode {
  return marks.length ? { type: "text", text: value, marks: sortMarks(marks) } : { type: "text", text: value };
}

export function paragraph(content: DocNode[] = [], indent = 0, textAlign: TextAlign | null = null): DocNode {
  const node: DocNode = { type: "paragraph", attrs: { indent, textAlign } };
  if (content.length) node.content = content;
  return node;
}

export function heading(level: number, content: DocNode[] = [], indent = 0, textAlign: TextAlign | null = null): DocNode {
  const node: DocNode = { type: "heading", attrs: { level, indent, textAlign } };
  if (content.length) node.content = content;
  return node;
}

export function codeBlock(code: string, language: string | null = null): DocNode {
  const node: DocNode = { type: "codeBlock", attrs: { language } };
  if (code.length) node.content = [{ type: "text", text: code }];
  return node;
}

export function image(src: string | null, alt: string | null = null, title: string | null = null, marks: Mark[] = []): DocNode {
  const node: DocNode = { type: "image", attrs: { src, alt, title } };
  if (marks.length) node.marks = sortMarks(marks);
  return node;
}

export function cell(header: boolean, content: DocNode[], align: CellAlign | null = null): DocNode {
  return {
    type: header ? "tableHeader" : "tableCell",
    attrs: { colspan: 1, rowspan: 1, align },
    content: content.length ? content : [paragraph()],
  };
}

export function linkMark(href: string, title: string | null = null): Mark {
  return { type: "link", attrs: { href, title } };
}

export function highlightMark(color: string | null): Mark {
  return { type: "highlight", attrs: { color } };
}

/** Appends inline nodes, joining text that carries the same marks (the schema never holds two such neighbours). */
export function pushInline(into: DocNode[], node: DocNode): void {
  if (node.type === "text") {
    if (!node.text) return;
    const last = into[into.length - 1];
    if (last && last.type === "text" && sameMarkSet(last.marks, node.marks)) {
      into[into.length - 1] = { ...last, text: (last.text ?? "") + node.text };
      return;
    }
  }
  into.push(node);
}
