// Blocks whose formatting Markdown cannot say (alignment, indentation, underline,
// highlight, super- and subscript) are written as the editor's own HTML, which
// the allowlist accepts and the reader turns back into the same structure.
import { attr, type DocNode, type Mark, type MarkName } from "./doc";
import { escapeHtmlAttribute, escapeHtmlText } from "./htmlTags";
import { planMarks } from "./marks";
import { isAllowedImageSource } from "./targets";

const HTML_ONLY_MARKS: ReadonlySet<MarkName> = new Set(["underline", "highlight", "superscript", "subscript"]);
const ALIGNMENTS: ReadonlySet<unknown> = new Set(["left", "center", "right", "justify"]);
const TIE_ORDER: readonly MarkName[] = ["link", "bold", "italic", "strike", "code", "underline", "highlight", "superscript", "subscript"];

/** True when the node or anything inside it carries formatting that only HTML can hold. */
export function needsFallback(node: DocNode): boolean {
  const attrs = node.attrs;
  if (attrs && ((attrs.indent as number) > 0 || ALIGNMENTS.has(attrs.textAlign as string))) return true;
  if (node.marks) for (const mark of node.marks) if (HTML_ONLY_MARKS.has(mark.type)) return true;
  if (node.content) for (const child of node.content) if (needsFallback(child)) return true;
  return false;
}

// Stand-ins: elements the first pass writes where the final text needs something
// the element form cannot hold; the second pass swaps them for that text.
const IMAGE_STAND_IN = "mlf-export-image";
const RAW_STAND_IN = "mlf-export-raw";
const PLAIN_STAND_IN = "mlf-export-plain";

function element(name: string, attrs: Array<[string, unknown]>, inner: string | null): string {
  const written = attrs
    .filter(([, value]) => value !== null && value !== undefined)
    .map(([key, value]) => ` ${key}="${escapeHtmlAttribute(String(value))}"`)
    .join("");
  return inner === null ? `<${name}${written}>` : `<${name}${written}>${inner}</${name}>`;
}

function blockStyle(node: DocNode): string | null {
  const declarations: string[] = [];
  const indent = attr(node, "indent", 0);
  const align = attr<string | null>(node, "textAlign", null);
  if (indent > 0) declarations.push(`margin-left: ${indent * 2}em`);
  if (align) declarations.push(`text-align: ${align}`);
  return declarations.length ? declarations.join("; ") : null;
}

function markTag(mark: Mark): { open: string; close: string } {
  const simple = (name: string) => ({ open: `<${name}>`, close: `</${name}>` });
  switch (mark.type) {
    case "bold":
      return simple("strong");
    case "italic":
      return simple("em");
    case "strike":
      return simple("s");
    case "code":
      return simple("code");
    case "underline":
      return simple("u");
    case "superscript":
      return simple("sup");
    case "subscript":
      return simple("sub");
    case "highlight": {
      const color = attr<string | null>(mark, "color", null);
      if (!color) return simple("mark");
      return { open: element("mark", [["data-color", color], ["style", `background-color: ${color}; color: #20201e`]], null), close: "</mark>" };
    }
    case "link":
      return {
        open: element("a", [["target", "_blank"], ["rel", "noopener noreferrer nofollow"], ["href", attr(mark, "href", "")], ["title", attr(mark, "title", null)]], null),
        close: "</a>",
      };
    case "wikiLink":
      return { open: `<${PLAIN_STAND_IN}>`, close: `</${PLAIN_STAND_IN}>` };
    default:
      return { open: "", close: "" };
  }
}

function inlineNodeHtml(node: DocNode): string {
  switch (node.type) {
    case "text":
      return escapeHtmlText(node.text ?? "").replace(/\r?\n/g, "<br>");
    case "hardBreak":
      return "<br>";
    case "image": {
      const src = attr<string | null>(node, "src", null);
      const alt = attr<string | null>(node, "alt", null);
      const title = attr<string | null>(node, "title", null);
      if (src !== null && isAllowedImageSource(src)) return element(IMAGE_STAND_IN, [["src", src], ["alt", alt], ["title", title]], "");
      return element("span", [["data-image-reference", ""], ["data-image-src", src], ["data-image-alt", alt], ["data-image-title", title]], "");
    }
    case "preservedInlineHtml":
      return element(RAW_STAND_IN, [["data-raw", encodeURIComponent(attr(node, "raw", ""))]], "");
    case "footnoteReference": {
      const label = attr(node, "label", "");
      return element("sup", [["class", "footnote-reference"], ["data-footnote-reference", label]], escapeHtmlText(label));
    }
    case "standardInlineSource":
      return attr(node, "markdown", "");
    default:
      return "";
  }
}

function inlineHtml(content: readonly DocNode[]): string {
  const plan = planMarks(content, { tieOrder: TIE_ORDER });
  let out = "";
  content.forEach((node, i) => {
    for (const mark of plan.closes[i]!) out += markTag(mark).close;
    for (const mark of plan.opens[i]!) out += markTag(mark).open;
    out += inlineNodeHtml(node);
  });
  for (const mark of plan.finalCloses) out += markTag(mark).close;
  return out;
}

function blocksHtml(nodes: readonly DocNode[]): string {
  return nodes.map(blockHtml).join("");
}

function tableHtml(node: DocNode): string {
  const rows = node.content ?? [];
  const columns = Math.max(0, ...rows.map((r) => (r.content ?? []).length));
  const cols = Array.from({ length: columns }, () => element("col", [["style", "min-width: 25px"]], null)).join("");
  const body = rows
    .map((row) => {
      const cells = (row.content ?? []).map((cell) => {
        const align = attr<string | null>(cell, "align", null);
        const name = cell.type === "tableHeader" ? "th" : "td";
        return element(name, [["colspan", attr(cell, "colspan", 1)], ["rowspan", attr(cell, "rowspan", 1)], ["style", align ? `text-align: ${align}` : null]], blocksHtml(cell.content ?? []));
      });
      return `<tr>${cells.join("")}</tr>`;
    })
    .join("");
  return element("table", [["style", `min-width: ${columns * 25}px`]], `<colgroup>${cols}</colgroup><tbody>${body}</tbody>`);
}

function blockHtml(node: DocNode): string {
  switch (node.type) {
    case "paragraph":
      return element("p", [["style", blockStyle(node)]], inlineHtml(node.content ?? []));
    case "heading":
      return element(`h${attr(node, "level", 1)}`, [["style", blockStyle(node)]], inlineHtml(node.content ?? []));
    case "table":
      return tableHtml(node);
    case "blockquote":
      return element("blockquote", [], blocksHtml(node.content ?? []));
    case "bulletList":
      return element("ul", [], blocksHtml(node.content ?? []));
    case "orderedList": {
      const start = attr(node, "start", 1);
      return element("ol", [["start", start === 1 ? null : start]], blocksHtml(node.content ?? []));
    }
    case "listItem":
      return element("li", [], blocksHtml(node.content ?? []));
    case "taskList":
      return element("ul", [["data-type", "taskList"]], blocksHtml(node.content ?? []));
    case "taskItem":
      return element("li", [["data-type", "taskItem"], ["data-checked", String(attr(node, "checked", false))]], blocksHtml(node.content ?? []));
    case "codeBlock": {
      const language = attr<string | null>(node, "language", null);
      const code = (node.content ?? []).map((t) => t.text ?? "").join("");
      return `<pre>${element("code", [["class", language ? `language-${language}` : null]], escapeHtmlText(code))}</pre>`;
    }
    case "horizontalRule":
      return "<hr>";
    case "preservedHtml":
    case "footnoteDefinition":
      return element(RAW_STAND_IN, [["data-raw", encodeURIComponent(attr(node, "raw", ""))]], "");
    default:
      return blocksHtml(node.content ?? []);
  }
}

const IMAGE_OPEN = new RegExp(`<${IMAGE_STAND_IN}(?=[\\s>])`, "g");
const IMAGE_CLOSE = new RegExp(`</${IMAGE_STAND_IN}>`, "g");
const RAW = new RegExp(`<${RAW_STAND_IN} data-raw="([^"]*)"></${RAW_STAND_IN}>`, "g");
const PLAIN = new RegExp(`</?${PLAIN_STAND_IN}>`, "g");

function replaceStandIns(html: string): string {
  return html
    .replace(IMAGE_OPEN, "<img")
    .replace(IMAGE_CLOSE, "")
    .replace(PLAIN, "")
    .replace(RAW, (_m, encoded: string) => decodeURIComponent(encoded));
}

/** The node (a paragraph, heading or table) as one line of HTML. */
export function fallbackHtml(node: DocNode): string {
  return replaceStandIns(blockHtml(node));
}
