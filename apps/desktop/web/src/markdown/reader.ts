// Markdown body to the editor's document.
import { decodeHTMLAttribute } from "entities/decode";
import type { Token } from "markdown-it";
import { isAllowedHtml } from "./allowlist";
import {
  cell,
  codeBlock,
  heading,
  image,
  linkMark,
  paragraph,
  pushInline,
  sortMarks,
  text,
  type CellAlign,
  type DocNode,
  type Mark,
} from "./doc";
import { decodeFourReferences, tagAt } from "./htmlTags";
import { parseHtmlFragment, tagsBalanced, type HtmlParser } from "./htmlParse";
import { htmlBlocks, imageOfElement, markOfElement } from "./htmlToDoc";
import { createMarkdownReader, type FootnoteMeta } from "./readRules";

export interface ReadOptions {
  /** Parses allowed HTML; the editor passes one built on an inert DOMParser. */
  parseHtml?: HtmlParser;
}

let reader: ReturnType<typeof createMarkdownReader> | undefined;

/** The document a Markdown body stands for. */
export function readMarkdown(body: string, options: ReadOptions = {}): DocNode {
  reader ??= createMarkdownReader();
  const tokens = reader.parse(body, {});
  const builder = new Builder(tokens, options.parseHtml ?? parseHtmlFragment);
  const content = builder.blocks(0, tokens.length, 0, true).nodes;
  return { type: "doc", content: content.length ? content : [paragraph()] };
}

// ---- inline -------------------------------------------------------------------

const ESCAPED_PUNCTUATION = /\\([!-/:-@[-`{-~])/g;

/** Alt text as written between the brackets: escapes and the four references undone. */
function altText(label: string): string {
  return decodeFourReferences(label.replace(ESCAPED_PUNCTUATION, "$1"));
}

class InlineBuilder {
  private readonly out: DocNode[] = [];
  private readonly markdownMarks: Mark[] = [];
  /** Marks opened by HTML tags, with the tag name that closes each. */
  private readonly htmlMarks: Array<{ tag: string; mark: Mark }> = [];

  private marks(extra?: Mark): Mark[] {
    const all = [...this.markdownMarks, ...this.htmlMarks.map((h) => h.mark)];
    if (extra) all.push(extra);
    // A later mark of the same kind wins, as nesting in HTML does.
    const out: Mark[] = [];
    for (let i = all.length - 1; i >= 0; i--) if (!out.some((m) => m.type === all[i]!.type)) out.unshift(all[i]!);
    return out;
  }

  private node(node: DocNode): void {
    const marks = this.marks();
    pushInline(this.out, marks.length ? { ...node, marks: sortMarks(marks) } : node);
  }

  private closeMarkdown(type: Mark["type"]): void {
    for (let i = this.markdownMarks.length - 1; i >= 0; i--) {
      if (this.markdownMarks[i]!.type === type) {
        this.markdownMarks.splice(i, 1);
        return;
      }
    }
  }

  private html(content: string): void {
    const tag = tagAt(content, 0);
    if (!tag) return;
    if (tag.closing) {
      for (let i = this.htmlMarks.length - 1; i >= 0; i--) {
        if (this.htmlMarks[i]!.tag === tag.name) {
          this.htmlMarks.splice(i, 1);
          return;
        }
      }
      // A closing tag that closes nothing means nothing here, but it is the note's text.
      this.node({ type: "preservedInlineHtml", attrs: { raw: content } });
      return;
    }
    const attrs: Record<string, string> = {};
    for (const [name, value] of tag.attrs) if (!(name in attrs)) attrs[name] = decodeHTMLAttribute(value);
    if (tag.name === "br") this.node({ type: "hardBreak" });
    else if (tag.name === "img") {
      const node = imageOfElement(attrs, []);
      if (node) this.node(node);
    } else {
      const mark = markOfElement(tag.name, attrs);
      if (mark && !tag.selfClosing) this.htmlMarks.push({ tag: tag.name, mark });
    }
  }

  build(tokens: Token[]): DocNode[] {
    for (const token of tokens) {
      switch (token.type) {
        case "text":
          pushInline(this.out, text(token.content, this.marks()));
          break;
        case "softbreak":
          pushInline(this.out, text("\n", this.marks()));
          break;
        case "hardbreak":
          this.node({ type: "hardBreak" });
          break;
        case "code_inline":
          pushInline(this.out, text(token.content, this.marks({ type: "code" })));
          break;
        case "wikilink":
          pushInline(this.out, text(token.content, this.marks({ type: "wikiLink" })));
          break;
        case "strong_open":
          this.markdownMarks.push({ type: "bold" });
          break;
        case "em_open":
          this.markdownMarks.push({ type: "italic" });
          break;
        case "s_open":
          this.markdownMarks.push({ type: "strike" });
          break;
        case "link_open":
          this.markdownMarks.push(linkMark(String(token.attrGet("href") ?? ""), token.attrGet("title") ? String(token.attrGet("title")) : null));
          break;
        case "strong_close":
          this.closeMarkdown("bold");
          break;
        case "em_close":
          this.closeMarkdown("italic");
          break;
        case "s_close":
          this.closeMarkdown("strike");
          break;
        case "link_close":
          this.closeMarkdown("link");
          break;
        case "image":
          this.node(image(String(token.attrGet("src") ?? ""), altText(token.content), token.attrGet("title") ? String(token.attrGet("title")) : null));
          break;
        case "footnote_ref":
          this.node({ type: "footnoteReference", attrs: { label: (token.meta as { label: string }).label } });
          break;
        case "preserved_inline":
          this.node({ type: "preservedInlineHtml", attrs: { raw: token.content } });
          break;
        case "html_inline":
          this.html(token.content);
          break;
        default:
          if (token.content) pushInline(this.out, text(token.content, this.marks()));
      }
    }
    return this.out;
  }
}

function inlineContent(token: Token | undefined): DocNode[] {
  return token?.type === "inline" ? new InlineBuilder().build(token.children ?? []) : [];
}

// ---- blocks -------------------------------------------------------------------

interface Built {
  nodes: DocNode[];
  /** The line after the block's last line of content (its trailing blank lines excluded). */
  contentEnd: number;
  /** Set for a link reference definition, which joins one that ends where it starts. */
  definitionStart?: number;
  /** A table is written with a line end before and after it: one blank line on each side belongs to it. */
  ownsBlankLines?: boolean;
}

/** The token that closes the one at `open`. */
function closingIndex(tokens: Token[], open: number): number {
  let depth = 0;
  for (let i = open; i < tokens.length; i++) {
    depth += tokens[i]!.nesting;
    if (depth === 0) return i;
  }
  return tokens.length - 1;
}

class Builder {
  constructor(
    private readonly tokens: Token[],
    private readonly parseHtml: HtmlParser,
  ) {}

  /**
   * The blocks between two token indexes. Blank lines beyond the one that
   * separates two blocks stand for empty paragraphs: two for each.
   */
  blocks(from: number, to: number, firstLine: number, atTop = false): Built {
    const nodes: DocNode[] = [];
    let previousEnd = -1;
    let previousWasDefinition = false;
    let previousOwnsBlankLines = false;
    let contentEnd = firstLine;
    for (let i = from; i < to; ) {
      const token = this.tokens[i]!;
      const close = token.nesting === 1 ? closingIndex(this.tokens, i) : i;
      const start = token.map?.[0];
      const built = this.block(i, close);
      i = close + 1;
      if (!built) continue;
      const last = nodes[nodes.length - 1];
      if (built.definitionStart !== undefined && previousWasDefinition && last && built.definitionStart === previousEnd) {
        last.attrs = { raw: String(last.attrs!.raw) + String(built.nodes[0]!.attrs!.raw) };
        previousEnd = contentEnd = built.contentEnd;
        continue;
      }
      previousWasDefinition = built.definitionStart !== undefined;
      if (start !== undefined) {
        let blankLines = previousEnd < 0 ? (atTop ? start : 0) : start - previousEnd;
        blankLines -= Number(previousOwnsBlankLines) + Number(Boolean(built.ownsBlankLines));
        const empties = previousEnd < 0 ? Math.floor(blankLines / 2) : Math.floor((blankLines - 1) / 2);
        for (let k = 0; k < empties; k++) nodes.push(paragraph());
      }
      previousOwnsBlankLines = Boolean(built.ownsBlankLines);
      nodes.push(...built.nodes);
      previousEnd = built.contentEnd;
      contentEnd = Math.max(contentEnd, built.contentEnd);
    }
    return { nodes, contentEnd };
  }

  private block(open: number, close: number): Built | null {
    const token = this.tokens[open]!;
    const end = token.map?.[1] ?? 0;
    switch (token.type) {
      case "paragraph_open":
        return { nodes: [paragraph(inlineContent(this.tokens[open + 1]))], contentEnd: end };
      case "heading_open":
        return { nodes: [heading(Number(token.tag.slice(1)), inlineContent(this.tokens[open + 1]))], contentEnd: end };
      case "blockquote_open": {
        const inner = this.blocks(open + 1, close, token.map?.[0] ?? 0);
        return { nodes: [{ type: "blockquote", content: inner.nodes.length ? inner.nodes : [paragraph()] }], contentEnd: inner.contentEnd };
      }
      case "bullet_list_open":
      case "ordered_list_open":
        return this.list(open, close);
      case "fence":
        return { nodes: [codeBlock(token.content.replace(/\n$/, ""), token.info.trim() || null)], contentEnd: end };
      case "code_block":
        return { nodes: [codeBlock(token.content.replace(/\n$/, ""))], contentEnd: end };
      case "hr":
        return { nodes: [{ type: "horizontalRule" }], contentEnd: end };
      case "html_block":
        return { nodes: this.htmlBlock(token.content), contentEnd: end };
      case "table_open":
        return { nodes: [this.table(open, close)], contentEnd: end, ownsBlankLines: true };
      case "footnote_definition": {
        const meta = token.meta as unknown as FootnoteMeta;
        return { nodes: [{ type: "footnoteDefinition", attrs: { raw: meta.raw, label: meta.label, text: meta.text } }], contentEnd: end };
      }
      case "reference_definition":
        return { nodes: [{ type: "preservedHtml", attrs: { raw: token.content } }], contentEnd: end, definitionStart: token.map?.[0] ?? 0 };
      default:
        return null;
    }
  }

  private htmlBlock(raw: string): DocNode[] {
    if (isAllowedHtml(raw) && tagsBalanced(raw)) {
      const blocks = htmlBlocks(this.parseHtml(raw));
      if (blocks) return blocks;
    }
    return [{ type: "preservedHtml", attrs: { raw } }];
  }

  private list(open: number, close: number): Built {
    const token = this.tokens[open]!;
    const ordered = token.type === "ordered_list_open";
    const start = ordered ? Number(token.attrGet("start") ?? 1) : 1;
    const lists: DocNode[] = [];
    let contentEnd = token.map?.[0] ?? 0;
    for (let i = open + 1; i < close; ) {
      const itemClose = closingIndex(this.tokens, i);
      const item = this.tokens[i]!;
      const inner = this.blocks(i + 1, itemClose, item.map?.[0] ?? 0);
      contentEnd = Math.max(contentEnd, inner.contentEnd);
      const content = inner.nodes.length ? inner.nodes : [paragraph()];
      const task = item.meta as { task?: boolean; checked?: boolean } | null;
      const node: DocNode = task?.task
        ? { type: "taskItem", attrs: { checked: Boolean(task.checked) }, content }
        : { type: "listItem", content };
      const listType = task?.task ? "taskList" : ordered ? "orderedList" : "bulletList";
      const last = lists[lists.length - 1];
      if (last && last.type === listType) last.content!.push(node);
      else lists.push(listType === "orderedList" ? { type: listType, attrs: { start }, content: [node] } : { type: listType, content: [node] });
      i = itemClose + 1;
    }
    return { nodes: lists, contentEnd };
  }

  private table(open: number, close: number): DocNode {
    const rows: DocNode[] = [];
    let row: DocNode[] = [];
    for (let i = open + 1; i < close; i++) {
      const token = this.tokens[i]!;
      if (token.type === "tr_open") row = [];
      else if (token.type === "tr_close") rows.push({ type: "tableRow", content: row });
      else if (token.type === "th_open" || token.type === "td_open") {
        const align = (token.meta as { align: CellAlign | null }).align;
        row.push(cell(token.type === "th_open", [paragraph(inlineContent(this.tokens[i + 1]))], align));
      }
    }
    return { type: "table", content: rows };
  }
}
