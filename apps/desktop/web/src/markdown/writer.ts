// The editor's document to Markdown: deterministic, and read back as the same document.
import { attr, type DocNode } from "./doc";
import { writeFixedInline } from "./emphasis";
import { fallbackHtml, needsFallback } from "./fallback";

const NO_BREAK_SPACE = "\u00a0";

interface Context {
  /** Inside a table cell: one line of text, no block-start escapes. */
  inCell: boolean;
}

const TOP: Context = { inCell: false };

/** The Markdown body for a document. */
export function writeMarkdown(doc: DocNode): string {
  const nodes = doc.content ?? [];
  const places = topBlockPlaces(nodes.map(blockShape));
  return joinTopBlocks(nodes.map((node, i) => writeTopBlock(node, places[i]!)));
}

/**
 * What a top-level block's text depends on besides the block itself: whether
 * an empty paragraph comes right before it, and whether it is a list written
 * with the other marker. A block's text is a function of the block and its
 * place, so an editor may keep the text of the blocks it did not change.
 */
export interface TopBlockPlace {
  afterEmptyParagraph: boolean;
  alternateMarker: boolean;
}

/** All that the places of the blocks after a block read of it. */
export interface BlockShape {
  type: string;
  emptyParagraph: boolean;
}

export function blockShape(node: DocNode): BlockShape {
  return { type: node.type, emptyParagraph: isEmptyParagraph(node) };
}

export function topBlockPlaces(shapes: readonly BlockShape[]): TopBlockPlace[] {
  const alternate = alternateMarkers(shapes);
  return shapes.map((_, i) => ({ afterEmptyParagraph: shapes[i - 1]?.emptyParagraph ?? false, alternateMarker: alternate[i]! }));
}

export function writeTopBlock(node: DocNode, place: TopBlockPlace): string {
  return block(node, TOP, place.afterEmptyParagraph, place.alternateMarker);
}

/** The body from its top-level blocks' texts, in order. */
export function joinTopBlocks(texts: readonly string[]): string {
  const body = texts.join("\n\n").replace(/\n+$/, "");
  return /^(?:\s|&nbsp;|&#32;|&#9;)*$/.test(body) ? "" : body;
}

// ---- sequences of blocks ------------------------------------------------------------

function isEmptyParagraph(node: DocNode | undefined): boolean {
  return node?.type === "paragraph" && (node.content ?? []).length === 0 && !needsFallback(node);
}

const LIST_TYPES = new Set(["bulletList", "orderedList", "taskList"]);

/**
 * Two lists of one kind in a row would be read as one list; the second is
 * written with the other marker ("*" or ")") so it stays a list of its own.
 */
function alternateMarkers(nodes: readonly { type: string }[]): boolean[] {
  const alternate: boolean[] = [];
  nodes.forEach((node, i) => {
    const previous = nodes[i - 1];
    alternate.push(Boolean(previous && LIST_TYPES.has(node.type) && previous.type === node.type && !alternate[i - 1]));
  });
  return alternate;
}

function blockSequence(nodes: readonly DocNode[], context: Context, separator: string): string {
  const alternate = alternateMarkers(nodes);
  return nodes.map((node, i) => block(node, context, isEmptyParagraph(nodes[i - 1]), alternate[i]!)).join(separator);
}

function block(node: DocNode, context: Context, afterEmptyParagraph: boolean, alternateMarker: boolean): string {
  switch (node.type) {
    case "paragraph":
      return paragraph(node, context, afterEmptyParagraph);
    case "heading":
      return headingText(node);
    case "blockquote":
      return blockquote(node, context);
    case "bulletList":
    case "orderedList":
    case "taskList":
      return list(node, context, alternateMarker);
    case "codeBlock":
      return codeBlock(node);
    case "horizontalRule":
      return "---";
    case "table":
      return needsFallback(node) ? fallbackHtml(node) : table(node);
    case "footnoteDefinition":
      return attr(node, "raw", "").replace(/\r?\n$/, "");
    case "preservedHtml":
      return attr(node, "raw", "").trimEnd();
    default:
      return blockSequence(node.content ?? [], context, "\n\n");
  }
}

// ---- paragraphs and headings -------------------------------------------------------------

const HEADING_LIKE = /^#{1,6}(?:[ \t]|$)/;
const BULLET_LIKE = /^[-+](?:[ \t]|$)/;
const SETEXT_LIKE = /^[=-]+[ \t]*$/;
const ORDERED_LIKE = /^(\d{1,9})[.)](?:[ \t]|$)/;
const DELIMITER_ROW_LIKE = /^[ \t|:-]+$/;
/** Every line the escapes touch starts with one of these. */
const MAY_START_A_BLOCK = /^[ \t#\-+>=|:0-9]/;

/** A backslash where a paragraph line would otherwise start a block of its own. */
export function escapeLineStart(line: string): string {
  if (!MAY_START_A_BLOCK.test(line)) return line;
  const lead = /^[ \t]*/.exec(line)![0];
  const rest = line.slice(lead.length);
  if (HEADING_LIKE.test(rest) || BULLET_LIKE.test(rest) || rest.startsWith(">") || SETEXT_LIKE.test(rest)) {
    return lead + "\\" + rest;
  }
  const ordered = ORDERED_LIKE.exec(rest);
  if (ordered) return lead + ordered[1] + "\\" + rest.slice(ordered[1]!.length);
  if (rest.includes("|") && rest.includes("-") && DELIMITER_ROW_LIKE.test(rest)) return lead + "\\" + rest;
  return line;
}

/** Leading blanks and tabs as character references: written plainly they would make code or vanish. */
function keepLeadingBlanks(line: string): string {
  if (line[0] !== " " && line[0] !== "\t") return line;
  const lead = /^[ \t]*/.exec(line)![0];
  return lead.replace(/ /g, "&#32;").replace(/\t/g, "&#9;") + line.slice(lead.length);
}

function paragraph(node: DocNode, context: Context, afterEmptyParagraph: boolean): string {
  if (needsFallback(node)) return fallbackHtml(node);
  const content = node.content ?? [];
  if (content.length === 0) return afterEmptyParagraph ? "&nbsp;" : "";
  const only = content[0]!;
  if (content.length === 1 && only.type === "text" && only.text === NO_BREAK_SPACE && !only.marks?.length) return "&nbsp;";
  const { text, verbatimLineStarts } = writeFixedInline(content);
  if (context.inCell) return text;
  if (!text.includes("\n")) return keepLeadingBlanks(escapeLineStart(text));
  let offset = 0;
  return text
    .split("\n")
    .map((line) => {
      const start = offset;
      offset += line.length + 1;
      return verbatimLineStarts.has(start) ? line : keepLeadingBlanks(escapeLineStart(line));
    })
    .join("\n");
}

function headingText(node: DocNode): string {
  if (needsFallback(node)) return fallbackHtml(node);
  const content = node.content ?? [];
  if (content.length === 0) return "";
  const text = writeFixedInline(content, { inHeading: true }).text.replace(/(^|[ \t])(#+[ \t]*)$/, "$1\\$2");
  return "#".repeat(attr(node, "level", 1)) + " " + text;
}

// ---- containers ------------------------------------------------------------------------------

function prefixLines(text: string, first: string, rest: string, emptyLine: (prefix: string) => string): string {
  if (!text.includes("\n")) return text === "" ? emptyLine(first) : first + text;
  return text
    .split("\n")
    .map((line, i) => {
      const prefix = i === 0 ? first : rest;
      return line === "" ? emptyLine(prefix) : prefix + line;
    })
    .join("\n");
}

function blockquote(node: DocNode, context: Context): string {
  return prefixLines(blockSequence(node.content ?? [], context, "\n\n"), "> ", "> ", () => ">");
}

/** Blocks after the first in a list item that a single line end would glue to what precedes them. */
function needsBlankLineBefore(node: DocNode, previous: DocNode | undefined): boolean {
  switch (node.type) {
    case "paragraph":
    case "horizontalRule":
    case "preservedHtml":
      return true;
    case "heading":
      return (node.content ?? []).length === 0;
    case "blockquote":
      return previous?.type === "blockquote";
    case "orderedList":
    case "bulletList":
    case "taskList": {
      if (node.type === "orderedList" && attr(node, "start", 1) !== 1) return true;
      const firstBlock = node.content?.[0]?.content?.[0];
      return !firstBlock || isEmptyParagraph(firstBlock);
    }
    default:
      return false;
  }
}

function listItem(item: DocNode, marker: string, indent: number, context: Context): string {
  const blocks = item.content ?? [];
  const alternate = alternateMarkers(blocks);
  const pad = " ".repeat(indent);
  let out = "";
  blocks.forEach((child, i) => {
    const text = block(child, context, isEmptyParagraph(blocks[i - 1]), alternate[i]!);
    if (i === 0) {
      out = prefixLines(text, marker, pad, (prefix) => (prefix === marker ? marker.trimEnd() : ""));
    } else {
      out += needsBlankLineBefore(child, blocks[i - 1]) ? "\n\n" : "\n";
      out += prefixLines(text, pad, pad, () => "");
    }
  });
  return out || marker.trimEnd();
}

function list(node: DocNode, context: Context, alternateMarker: boolean): string {
  const items = node.content ?? [];
  const start = attr(node, "start", 1);
  return items
    .map((item, index) => {
      if (node.type === "orderedList") {
        const marker = `${start + index}${alternateMarker ? ")" : "."} `;
        return listItem(item, marker, marker.length, context);
      }
      const bullet = alternateMarker ? "* " : "- ";
      const marker = node.type === "taskList" ? `${bullet}[${attr(item, "checked", false) ? "x" : " "}] ` : bullet;
      return listItem(item, marker, 2, context);
    })
    .join("\n");
}

// ---- code ----------------------------------------------------------------------------------------

function codeBlock(node: DocNode): string {
  const code = (node.content ?? []).map((t) => t.text ?? "").join("");
  const language = attr<string | null>(node, "language", null) ?? "";
  const fenceChar = language.includes("`") ? "~" : "`";
  let longest = 0;
  for (const line of code.split("\n")) {
    const run = new RegExp(`^\\s*(\\${fenceChar}+)`).exec(line);
    if (run) longest = Math.max(longest, run[1]!.length);
  }
  const fence = fenceChar.repeat(Math.max(3, longest + 1));
  return `${fence}${language}\n${code}\n${fence}`;
}

// ---- tables -----------------------------------------------------------------------------------------

function cellText(cell: DocNode): string {
  return blockSequence(cell.content ?? [], { inCell: true }, "\n")
    .replace(/[ \t]*\n[ \t]*/g, "<br>")
    .replace(/[ \t\r\f\v]+/g, " ")
    .replace(/^ | $/g, "")
    .replace(/\|/g, "\\|");
}

function width(text: string): number {
  return [...text].length;
}

function table(node: DocNode): string {
  const rows = (node.content ?? []).map((row) => row.content ?? []);
  const columns = Math.max(0, ...rows.map((r) => r.length));
  const texts = rows.map((r) => r.map(cellText));
  const hasHeader = (rows[0] ?? []).some((c) => c.type === "tableHeader");
  const header = hasHeader ? texts[0]! : [];
  const body = hasHeader ? texts.slice(1) : texts;
  const widths = Array.from({ length: columns }, (_, c) => Math.max(3, ...texts.map((r) => width(r[c] ?? ""))));
  const aligns = Array.from({ length: columns }, (_, c) => {
    for (const row of rows) {
      const align = row[c] ? attr<string | null>(row[c]!, "align", null) : null;
      if (align) return align;
    }
    return null;
  });
  const line = (cells: readonly string[]) =>
    "| " + widths.map((w, c) => (cells[c] ?? "") + " ".repeat(w - width(cells[c] ?? ""))).join(" | ") + " |";
  const delimiter =
    "| " +
    widths
      .map((w, c) => {
        const dashes = "-".repeat(w);
        const align = aligns[c];
        return align === "center" ? `:${dashes}:` : align === "left" ? `:${dashes}` : align === "right" ? `${dashes}:` : dashes;
      })
      .join(" | ") +
    " |";
  return "\n" + [line(header), delimiter, ...body.map(line)].map((l) => l + "\n").join("");
}
