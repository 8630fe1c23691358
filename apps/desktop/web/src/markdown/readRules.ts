// The Markdown grammar of notes: the CommonMark reader with GitHub tables and
// strikethrough, changed and extended by the rules below.
import MarkdownIt, { type MarkdownIt as MarkdownReader, type StateBlock, type StateCore, type StateInline, type Token } from "markdown-it";
import { isAllowedHtml } from "./allowlist";
import { allTags, tagAt } from "./htmlTags";
import { isBlockElement } from "./htmlToDoc";
import { inlineHtmlEnd } from "./inlineHtml";
import { decodeReference, referenceAt } from "./references";

type BlockRule = (state: StateBlock, startLine: number, endLine: number, silent: boolean) => boolean;

const PIPE = 0x7c;
const BACKSLASH = 0x5c;
const COLON = 0x3a;
const DASH = 0x2d;

function lineText(state: StateBlock, line: number): string {
  return state.src.slice(state.bMarks[line]! + state.tShift[line]!, state.eMarks[line]!);
}

// ---- footnote definitions ----------------------------------------------------

export interface FootnoteMeta {
  label: string;
  raw: string;
  text: string;
}

const footnoteDefinition: BlockRule = (state, startLine, endLine, silent) => {
  if (state.sCount[startLine]! - state.blkIndent >= 4) return false;
  const src = state.src;
  const start = state.bMarks[startLine]! + state.tShift[startLine]!;
  const max = state.eMarks[startLine]!;
  if (!src.startsWith("[^", start)) return false;
  let pos = start + 2;
  while (pos < max && src.charCodeAt(pos) !== 0x5d) pos++;
  if (pos === start + 2 || pos >= max || src.charCodeAt(pos + 1) !== 0x3a) return false;
  if (silent) return true;
  let last = startLine;
  for (let line = startLine + 1; line < endLine; line++) {
    if (state.isEmpty(line)) continue;
    if (state.sCount[line]! - state.blkIndent < 4) break;
    last = line;
  }
  const raw = state.getLines(startLine, last + 1, state.blkIndent, true);
  const token = state.push("footnote_definition", "", 0);
  token.map = [startLine, last + 1];
  token.meta = {
    label: src.slice(start + 2, pos),
    raw,
    text: raw.slice(raw.indexOf("]:") + 2).replace(/^[ \t]+/, "").trimEnd(),
  } satisfies FootnoteMeta;
  state.line = last + 1;
  return true;
};

// ---- tables ------------------------------------------------------------------

/** The cells of a table row: unescaped pipes split it; the outer pipes and blanks go. */
export function rowCells(row: string): string[] {
  let text = row.replace(/^[ \t]+|[ \t]+$/g, "");
  if (text === "|") return [];
  if (text.charCodeAt(0) === PIPE) text = text.slice(1);
  if (text.charCodeAt(text.length - 1) === PIPE && text.charCodeAt(text.length - 2) !== BACKSLASH) text = text.slice(0, -1);
  const cells: string[] = [];
  let current = "";
  let last = 0;
  for (let i = 0; i < text.length; i++) {
    if (text.charCodeAt(i) !== PIPE) continue;
    if (i > 0 && text.charCodeAt(i - 1) === BACKSLASH) {
      current += text.slice(last, i - 1);
      last = i;
    } else {
      cells.push(current + text.slice(last, i));
      current = "";
      last = i + 1;
    }
  }
  cells.push(current + text.slice(last));
  return cells.map((c) => c.replace(/^[ \t]+|[ \t]+$/g, ""));
}

const DELIMITER_ROW = /^[ \t|:-]+$/;

function alignmentOf(cell: string): string | null {
  const left = cell.startsWith(":");
  const right = cell.length > 1 && cell.endsWith(":");
  if (left && right) return "center";
  if (left) return "left";
  if (right) return "right";
  return null;
}

const table: BlockRule = (state, startLine, endLine, silent) => {
  const delimiterLine = startLine + 1;
  if (delimiterLine >= endLine) return false;
  if (state.sCount[startLine]! - state.blkIndent >= 4) return false;
  if (state.sCount[delimiterLine]! < state.blkIndent || state.sCount[delimiterLine]! - state.blkIndent >= 4) return false;
  // Most blocks are not tables: the next line's first character tells, before any text is cut out.
  const first = state.src.charCodeAt(state.bMarks[delimiterLine]! + state.tShift[delimiterLine]!);
  if (first !== PIPE && first !== COLON && first !== DASH) return false;
  const header = lineText(state, startLine);
  const delimiter = lineText(state, delimiterLine);
  if (!header.includes("|") || !DELIMITER_ROW.test(delimiter) || !delimiter.includes("-") || !delimiter.includes("|")) {
    return false;
  }
  const headerCells = rowCells(header);
  const aligns = rowCells(delimiter).map(alignmentOf);
  if (silent) return state.parentType !== "paragraph" || headerCells.length === aligns.length;

  const rows: string[][] = [headerCells];
  const terminators = state.md.block.ruler.getRules("blockquote");
  let line = startLine + 2;
  for (; line < endLine; line++) {
    if (state.isEmpty(line) || state.sCount[line]! < state.blkIndent || state.sCount[line]! - state.blkIndent >= 4) break;
    if (terminators.some((rule) => rule(state, line, endLine, true))) break;
    rows.push(rowCells(lineText(state, line)));
  }
  const width = Math.max(aligns.length, ...rows.map((r) => r.length));

  const open = state.push("table_open", "table", 1);
  open.map = [startLine, line];
  rows.forEach((cells, index) => {
    state.push("tr_open", "tr", 1);
    for (let column = 0; column < width; column++) {
      const cellOpen = state.push(index === 0 ? "th_open" : "td_open", index === 0 ? "th" : "td", 1);
      cellOpen.meta = { align: aligns[column] ?? null };
      const inline = state.push("inline", "", 0);
      inline.content = cells[column] ?? "";
      inline.children = [];
      state.push(index === 0 ? "th_close" : "td_close", index === 0 ? "th" : "td", -1);
    }
    state.push("tr_close", "tr", -1);
  });
  state.push("table_close", "table", -1);
  state.line = line;
  return true;
};

// ---- task list items -----------------------------------------------------------

const TASK_BOX = /^\[([ xX])\](?:[ \t]+|(?=\n)|$)\n?/;

/** Marks the items of bullet lists whose first line holds a box, and takes the box out of their text. */
function taskItems(state: StateCore): void {
  const tokens = state.tokens;
  const bulletDepths: boolean[] = [];
  for (let i = 0; i < tokens.length; i++) {
    const token = tokens[i]!;
    if (token.type === "bullet_list_open" || token.type === "ordered_list_open") bulletDepths.push(token.type === "bullet_list_open");
    else if (token.type === "bullet_list_close" || token.type === "ordered_list_close") bulletDepths.pop();
    else if (token.type === "list_item_open" && bulletDepths[bulletDepths.length - 1]) {
      const paragraph = tokens[i + 1];
      const inline = tokens[i + 2];
      if (paragraph?.type !== "paragraph_open" || inline?.type !== "inline") continue;
      if (!paragraph.map || !token.map || paragraph.map[0] !== token.map[0]) continue;
      const box = TASK_BOX.exec(inline.content);
      if (!box) continue;
      token.meta = { task: true, checked: box[1] !== " " };
      inline.content = inline.content.slice(box[0].length);
    }
  }
}

// ---- inline rules -------------------------------------------------------------------

function footnoteReference(state: StateInline, silent: boolean): boolean {
  const { src, pos, posMax } = state;
  if (!src.startsWith("[^", pos)) return false;
  let end = pos + 2;
  while (end < posMax && src.charCodeAt(end) !== 0x5d && src.charCodeAt(end) !== 0x0a) end++;
  if (end === pos + 2 || end >= posMax || src.charCodeAt(end) !== 0x5d) return false;
  if (!silent) state.push("footnote_ref", "", 0).meta = { label: src.slice(pos + 2, end) };
  state.pos = end + 1;
  return true;
}

const WIKI_LINK_AT = /\[\[[^[\]\r\n]+\]\]/y;

function wikiLink(state: StateInline, silent: boolean): boolean {
  WIKI_LINK_AT.lastIndex = state.pos;
  const m = WIKI_LINK_AT.exec(state.src);
  if (!m || state.pos + m[0].length > state.posMax) return false;
  if (!silent) state.push("wikilink", "", 0).content = m[0];
  state.pos += m[0].length;
  return true;
}

const TAG_OR_COMMENT_START = /<(?:!--|\/?[A-Za-z])/y;
const OTHER_MARKUP = /<(?:\?[\s\S]*?\?>|![A-Za-z][^>]*>|!\[CDATA\[[\s\S]*?\]\]>)/y;

/** HTML this reader turns into marks and nodes; anything else is kept as it stands. */
function usableAsStructure(extent: string): boolean {
  if (!isAllowedHtml(extent)) return false;
  return allTags(extent).every((tag) => !isBlockElement(tag.name) && !(tag.name === "img" && !tag.closing && imageIsData(tag.attrs)));
}

function imageIsData(attrs: Array<[string, string]>): boolean {
  const src = attrs.find(([name]) => name === "src");
  return !src || /^\s*data:/i.test(src[1]);
}

function inlineHtml(state: StateInline, silent: boolean): boolean {
  const { src, pos, posMax } = state;
  if (src.charCodeAt(pos) !== 0x3c) return false;
  TAG_OR_COMMENT_START.lastIndex = pos;
  if (TAG_OR_COMMENT_START.test(src)) {
    const end = inlineHtmlEnd(src, pos, posMax);
    if (end >= 0) {
      const extent = src.slice(pos, end);
      if (!usableAsStructure(extent)) {
        if (!silent) state.push("preserved_inline", "", 0).content = extent;
        state.pos = end;
        return true;
      }
      const tag = tagAt(src, pos)!;
      if (!silent) state.push("html_inline", "", 0).content = src.slice(pos, tag.end);
      state.pos = tag.end;
      return true;
    }
  }
  OTHER_MARKUP.lastIndex = pos;
  const other = OTHER_MARKUP.exec(src);
  if (!other || pos + other[0].length > posMax) return false;
  if (!silent) state.push("preserved_inline", "", 0).content = other[0];
  state.pos += other[0].length;
  return true;
}

function characterReference(state: StateInline, silent: boolean): boolean {
  if (state.src.charCodeAt(state.pos) !== 0x26) return false;
  const reference = referenceAt(state.src, state.pos);
  if (!reference || state.pos + reference.length > state.posMax) return false;
  const decoded = decodeReference(reference);
  if (decoded === reference) return false;
  if (!silent) {
    const token = state.push("text_special", "", 0);
    token.content = decoded;
    token.markup = reference;
    token.info = "entity";
  }
  state.pos += reference.length;
  return true;
}

// ---- link reference definitions stay in the stream with their text ------------------

function keptReferenceDefinitions(md: MarkdownReader): BlockRule {
  const original = md.block.ruler.__rules__.find((r) => r.name === "reference")!.fn;
  return (state, startLine, endLine, silent) => {
    const before = state.tokens.length;
    if (!original(state, startLine, endLine, silent)) return false;
    const token: Token | undefined = state.tokens[before];
    if (!silent && token?.type === "reference_definition") {
      token.content = state.getLines(startLine, state.line, state.blkIndent, true);
    }
    return true;
  };
}

export function createMarkdownReader(): MarkdownReader {
  const md = new MarkdownIt("default", { html: true, linkify: false, typographer: false });
  md.disable(["table", "linkify", "replacements", "smartquotes"]);
  md.core.ruler.disable("strip_references");
  // Destinations keep the characters the note holds: no percent-encoding, no punycode.
  md.normalizeLink = (url) => url;
  md.normalizeLinkText = (url) => url;

  md.block.ruler.before("code", "note_table", table, { alt: ["paragraph", "reference"] });
  md.block.ruler.before("reference", "footnote_definition", footnoteDefinition, { alt: ["paragraph", "reference"] });
  md.block.ruler.at("reference", keptReferenceDefinitions(md));
  md.core.ruler.after("block", "task_items", taskItems);

  md.inline.ruler.before("link", "footnote_reference", footnoteReference);
  md.inline.ruler.before("link", "wiki_link", wikiLink);
  md.inline.ruler.at("html_inline", inlineHtml);
  md.inline.ruler.at("entity", characterReference);
  return md;
}
