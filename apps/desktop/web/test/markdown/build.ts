// Short builders for expected documents, and a check that a document fits the editor's schema.
import assert from "node:assert/strict";
import { paragraph, heading, text, linkMark, type DocNode, type Mark, type MarkName } from "../../src/markdown/doc";

export const bold: Mark = { type: "bold" };
export const italic: Mark = { type: "italic" };
export const strike: Mark = { type: "strike" };
export const code: Mark = { type: "code" };
export const underline: Mark = { type: "underline" };
export const wiki: Mark = { type: "wikiLink" };
export const link = (href: string, title: string | null = null): Mark => linkMark(href, title);

export const t = (value: string, ...marks: Mark[]): DocNode => text(value, marks);
export const p = (...content: DocNode[]): DocNode => paragraph(content);
export const h = (level: number, ...content: DocNode[]): DocNode => heading(level, content);
export const br: DocNode = { type: "hardBreak" };
export const doc = (...content: DocNode[]): DocNode => ({ type: "doc", content });
export const li = (...content: DocNode[]): DocNode => ({ type: "listItem", content });
export const ul = (...items: DocNode[]): DocNode => ({ type: "bulletList", content: items });
export const ol = (start: number, ...items: DocNode[]): DocNode => ({ type: "orderedList", attrs: { start }, content: items });
export const task = (checked: boolean, ...content: DocNode[]): DocNode => ({ type: "taskItem", attrs: { checked }, content });
export const tasks = (...items: DocNode[]): DocNode => ({ type: "taskList", content: items });
export const quote = (...content: DocNode[]): DocNode => ({ type: "blockquote", content });
export const hr: DocNode = { type: "horizontalRule" };
export const preserved = (raw: string): DocNode => ({ type: "preservedHtml", attrs: { raw } });
export const preservedInline = (raw: string): DocNode => ({ type: "preservedInlineHtml", attrs: { raw } });
export const footnoteRef = (label: string): DocNode => ({ type: "footnoteReference", attrs: { label } });

const BLOCKS = new Set([
  "paragraph", "heading", "blockquote", "bulletList", "orderedList", "taskList", "codeBlock", "horizontalRule",
  "table", "preservedHtml", "footnoteDefinition",
]);
const INLINE = new Set(["text", "image", "hardBreak", "preservedInlineHtml", "footnoteReference"]);
const ATTRIBUTES: Record<string, string[]> = {
  doc: [], paragraph: ["indent", "textAlign"], heading: ["level", "indent", "textAlign"], blockquote: [],
  bulletList: [], orderedList: ["start"], listItem: [], taskList: [], taskItem: ["checked"], codeBlock: ["language"],
  horizontalRule: [], table: [], tableRow: [], tableHeader: ["colspan", "rowspan", "align"], tableCell: ["colspan", "rowspan", "align"],
  preservedHtml: ["raw"], footnoteDefinition: ["raw", "label", "text"], image: ["src", "alt", "title"], hardBreak: [],
  preservedInlineHtml: ["raw"], footnoteReference: ["label"], text: [],
};
const MARK_ATTRIBUTES: Partial<Record<MarkName, string[]>> = {
  bold: [], italic: [], strike: [], underline: [], superscript: [], subscript: [], code: [], wikiLink: [],
  link: ["href", "title"], highlight: ["color"],
};

function children(node: DocNode, allowed: (type: string) => boolean, where: string, atLeastOne: boolean): void {
  const content = node.content ?? [];
  if (atLeastOne) assert.ok(content.length > 0, `${where}: ${node.type} needs content`);
  for (const child of content) {
    assert.ok(allowed(child.type), `${where}: ${child.type} inside ${node.type}`);
    assertSchema(child, `${where}/${child.type}`);
  }
}

/** Fails when the document uses a name, attribute or nesting the editor's schema does not have. */
export function assertSchema(node: DocNode, where = "doc"): void {
  const expected = ATTRIBUTES[node.type];
  assert.ok(expected, `${where}: unknown node ${node.type}`);
  assert.deepEqual(Object.keys(node.attrs ?? {}), node.attrs ? expected : [], `${where}: attributes of ${node.type}`);
  for (const mark of node.marks ?? []) {
    const markAttrs = MARK_ATTRIBUTES[mark.type];
    assert.ok(markAttrs, `${where}: mark ${mark.type} is not stored in documents`);
    assert.deepEqual(Object.keys(mark.attrs ?? {}), mark.attrs ? markAttrs : [], `${where}: attributes of mark ${mark.type}`);
  }
  switch (node.type) {
    case "doc":
    case "blockquote":
    case "listItem":
    case "taskItem":
    case "tableHeader":
    case "tableCell":
      return children(node, (c) => BLOCKS.has(c), where, true);
    case "paragraph":
    case "heading": {
      children(node, (c) => INLINE.has(c), where, false);
      const content = node.content ?? [];
      content.forEach((child, i) => {
        const next = content[i + 1];
        if (child.type === "text") assert.ok(child.text, `${where}: empty text`);
        if (child.type === "text" && next?.type === "text") {
          assert.notDeepEqual(child.marks ?? [], next.marks ?? [], `${where}: neighbouring texts with the same marks`);
        }
      });
      return;
    }
    case "bulletList":
    case "orderedList":
      return children(node, (c) => c === "listItem", where, true);
    case "taskList":
      return children(node, (c) => c === "taskItem", where, true);
    case "codeBlock":
      for (const child of node.content ?? []) assert.ok(child.type === "text" && !child.marks, `${where}: code holds plain text only`);
      return;
    case "table": {
      children(node, (c) => c === "tableRow", where, true);
      const widths = new Set((node.content ?? []).map((r) => (r.content ?? []).length));
      assert.equal(widths.size, 1, `${where}: rows of one width`);
      return;
    }
    case "tableRow":
      return children(node, (c) => c === "tableHeader" || c === "tableCell", where, true);
    default:
      assert.equal(node.content, undefined, `${where}: ${node.type} holds no content`);
  }
}
