// Inline content as Markdown: markers, escapes, code spans, links and images.
import { hasMark, markAttrsEqual, type DocNode, type Mark, type MarkName } from "./doc";
import { codeSpan } from "./inlineCode";
import { planMarks } from "./marks";

export interface InlineMarkdown {
  text: string;
  /** Offsets where a line starts inside content written verbatim (no escapes may touch it). */
  verbatimLineStarts: Set<number>;
}

export interface InlineOptions {
  /** A heading is one line: its hard breaks are written as HTML. */
  inHeading?: boolean;
}

export const PROBE_OPEN = "\ue000";
export const PROBE_CLOSE = "\ue001";
export const PROBE_RUN_BASE = 0xe100;

const TIE_ORDER: readonly MarkName[] = ["link", "bold", "boldProbe", "italic", "italicProbe", "strike"];
const WRITTEN_AS_IS = new Set<MarkName>(["code", "wikiLink"]);
const NEEDS_ESCAPE = /[&<>\\`*_[\]~]/;
const REFERENCE_LIKE = /&(?=[A-Za-z][A-Za-z0-9]{1,31};|#[0-9]{1,7};|#[xX][0-9A-Fa-f]{1,6};)/g;

/** Text outside code: HTML-significant characters as references, Markdown punctuation behind a backslash. */
export function escapeText(value: string): string {
  if (!NEEDS_ESCAPE.test(value)) return value;
  return value.replace(/[&<>\\`*_[\]~]/g, (c) => (c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : "\\" + c));
}

export function linkDestination(href: string): string {
  const escaped = href
    .replace(/\\(?=[!-/:-@[-`{-~]|$)/g, "\\\\")
    .replace(REFERENCE_LIKE, "&amp;");
  if (/[\s<>\u0000-\u001f\u007f]/.test(escaped) || !parenthesesBalanced(escaped)) {
    return "<" + escaped.replace(/[<>]/g, "\\$&") + ">";
  }
  return escaped;
}

function parenthesesBalanced(value: string): boolean {
  let depth = 0;
  for (const c of value) {
    if (c === "(") depth++;
    else if (c === ")" && --depth < 0) return false;
  }
  return depth === 0;
}

function quotedTitle(title: unknown): string {
  if (typeof title !== "string" || title === "") return "";
  return ' "' + title.replace(/[\\"]/g, "\\$&").replace(REFERENCE_LIKE, "&amp;") + '"';
}

function imageMarkdown(node: DocNode): string {
  const part = (value: unknown) => String(value ?? "").replace(/&/g, "&amp;").replace(/\\/g, "\\\\");
  const alt = part(node.attrs?.alt).replace(/[[\]]/g, "\\$&");
  const src = part(node.attrs?.src).replace(/[<>]/g, "\\$&");
  const title = node.attrs?.title ? ' "' + part(node.attrs.title).replace(/"/g, '\\"') + '"' : "";
  return `![${alt}](<${src}>${title})`;
}

function probeChar(mark: Mark): string {
  return String.fromCharCode(PROBE_RUN_BASE + Number(mark.attrs?.run ?? 0));
}

/** The text written before and after a piece that carries the mark. */
function markers(mark: Mark): readonly [open: string, close: string] {
  switch (mark.type) {
    case "bold":
      return ["**", "**"];
    case "italic":
      return ["*", "*"];
    case "strike":
      return ["~~", "~~"];
    case "link":
      return ["[", "](" + linkDestination(String(mark.attrs?.href ?? "")) + quotedTitle(mark.attrs?.title) + ")"];
    case "boldProbe":
    case "italicProbe":
      return [PROBE_OPEN + probeChar(mark), PROBE_CLOSE + probeChar(mark)];
    case "underline":
      return ["<u>", "</u>"];
    case "superscript":
      return ["<sup>", "</sup>"];
    case "subscript":
      return ["<sub>", "</sub>"];
    case "highlight":
      return ["<mark>", "</mark>"];
    default:
      return ["", ""];
  }
}

const WHITESPACE = /\s/;

function leadingWhitespace(text: string): number {
  let n = 0;
  while (n < text.length && WHITESPACE.test(text[n]!)) n++;
  return n;
}

function trailingWhitespace(text: string): number {
  let n = 0;
  while (n < text.length && WHITESPACE.test(text[text.length - 1 - n]!)) n++;
  return n;
}

function writtenAsIs(node: DocNode): boolean {
  return (node.marks ?? []).some((m) => WRITTEN_AS_IS.has(m.type));
}

function isPlainWhitespace(node: DocNode | undefined): boolean {
  return node?.type === "text" && !writtenAsIs(node) && /^\s+$/.test(node.text ?? "");
}

/**
 * Whitespace alone cannot carry a marker pair ("** **" is not bold), so a
 * whitespace-only piece keeps only the marks that continue on both sides.
 */
function withoutMarkedWhitespace(nodes: readonly DocNode[]): DocNode[] {
  return nodes.map((node, i) => {
    if (!isPlainWhitespace(node) || !node.marks) return node;
    const before = nodes[i - 1]?.marks ?? [];
    const after = nodes[i + 1]?.marks ?? [];
    const kept = node.marks.filter((m) => before.some((b) => markAttrsEqual(b, m)) && after.some((a) => markAttrsEqual(a, m)));
    return kept.length ? { ...node, marks: kept } : { type: "text", text: node.text ?? "" };
  });
}

export function writeInline(content: readonly DocNode[], options: InlineOptions = {}): InlineMarkdown {
  const nodes = withoutMarkedWhitespace(content);
  const plan = planMarks(nodes, { tieOrder: TIE_ORDER, ignored: WRITTEN_AS_IS });
  let out = "";
  let endsWithTextBang = false;
  const verbatimLineStarts = new Set<number>();
  let pendingWhitespace = "";

  const emit = (piece: string, from: "text" | "verbatim" | "markup") => {
    if (!piece) return;
    if (piece.startsWith("[") && endsWithTextBang) out = out.slice(0, -1) + "\\!";
    if (from === "verbatim") {
      for (let at = piece.indexOf("\n"); at >= 0; at = piece.indexOf("\n", at + 1)) verbatimLineStarts.add(out.length + at + 1);
    }
    out += piece;
    endsWithTextBang = from === "text" && piece.endsWith("!");
  };
  const close = (marks: Mark[]) => {
    for (const mark of marks) emit(markers(mark)[1], "markup");
    emit(pendingWhitespace, "text");
    pendingWhitespace = "";
  };

  nodes.forEach((node, i) => {
    close(plan.closes[i]!);
    let body = node.text ?? "";
    if (node.type === "text" && !writtenAsIs(node)) {
      const lead = plan.opens[i]!.length ? leadingWhitespace(body) : 0;
      emit(body.slice(0, lead), "text");
      body = body.slice(lead);
      const end = body.length - trailingWhitespace(body);
      pendingWhitespace = body.slice(end);
      body = body.slice(0, end);
    }
    for (const mark of plan.opens[i]!) emit(markers(mark)[0], "markup");
    switch (node.type) {
      case "text":
        if (hasMark(node, "code")) emit(codeSpan(body), "verbatim");
        else if (hasMark(node, "wikiLink")) emit(body, "verbatim");
        else emit(escapeText(body), "text");
        break;
      case "hardBreak":
        // Blanks before a hard break would be taken into the break marker.
        out = out.replace(/[ \t]+$/, (blanks) => blanks.replace(/ /g, "&#32;").replace(/\t/g, "&#9;"));
        emit(options.inHeading ? "<br>" : "  \n", "markup");
        break;
      case "image":
        emit(imageMarkdown(node), "markup");
        break;
      case "footnoteReference":
        emit("[^" + String(node.attrs?.label ?? "") + "]", "markup");
        break;
      case "preservedInlineHtml":
        emit(String(node.attrs?.raw ?? ""), "verbatim");
        break;
      case "standardInlineSource":
        emit(String(node.attrs?.markdown ?? ""), "verbatim");
        break;
      default:
        break;
    }
  });
  close(plan.finalCloses);
  return { text: out, verbatimLineStarts };
}
