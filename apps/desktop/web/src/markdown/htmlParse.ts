// Allowed HTML becomes a small element tree before it becomes document structure.
// The tree can come from the pure parser below (node, tests) or from a browser's
// inert DOMParser through `treeFromDom`; the conversion after it is the same.
import { decodeHTML, decodeHTMLAttribute } from "entities/decode";
import { allTags, VOID_ELEMENTS } from "./htmlTags";

export type HtmlNode = HtmlElement | HtmlText;

export interface HtmlElement {
  kind: "element";
  /** Lower-case element name. */
  name: string;
  /** Decoded attribute values by lower-case name. */
  attrs: Record<string, string>;
  children: HtmlNode[];
}

export interface HtmlText {
  kind: "text";
  /** Decoded text. */
  text: string;
}

/** Turns a fragment of HTML into its nodes. */
export type HtmlParser = (html: string) => HtmlNode[];

/**
 * True when every element that needs a closing tag gets one, in order, and no
 * closing tag is left over: only then does the tree say what the text says.
 */
export function tagsBalanced(html: string): boolean {
  const open: string[] = [];
  for (const tag of allTags(html)) {
    if (VOID_ELEMENTS.has(tag.name)) continue;
    if (tag.closing) {
      if (open.pop() !== tag.name) return false;
    } else if (!tag.selfClosing) {
      open.push(tag.name);
    }
  }
  return open.length === 0;
}

/** A parser for balanced, allowlisted HTML, needing no DOM. */
export const parseHtmlFragment: HtmlParser = (html) => {
  const root: HtmlElement = { kind: "element", name: "#root", attrs: {}, children: [] };
  const stack: HtmlElement[] = [root];
  let last = 0;
  const addText = (raw: string) => {
    if (raw) stack[stack.length - 1]!.children.push({ kind: "text", text: decodeHTML(raw) });
  };
  for (const tag of allTags(html)) {
    addText(html.slice(last, tag.start));
    last = tag.end;
    if (tag.closing) {
      const at = stack.map((e) => e.name).lastIndexOf(tag.name);
      if (at > 0) stack.length = at;
      continue;
    }
    const attrs: Record<string, string> = {};
    for (const [name, value] of tag.attrs) if (!(name in attrs)) attrs[name] = decodeHTMLAttribute(value);
    const element: HtmlElement = { kind: "element", name: tag.name, attrs, children: [] };
    stack[stack.length - 1]!.children.push(element);
    if (!tag.selfClosing && !VOID_ELEMENTS.has(tag.name)) stack.push(element);
  }
  addText(html.slice(last));
  return root.children;
};

/** The part of a DOM node that the conversion reads (a browser `Node`). */
export interface DomLikeNode {
  nodeType: number;
  nodeName: string;
  nodeValue: string | null;
  childNodes: ArrayLike<DomLikeNode>;
  attributes?: ArrayLike<{ name: string; value: string }>;
}

const ELEMENT_NODE = 1;
const TEXT_NODE = 3;

/** Converts DOM nodes (for example `doc.body.childNodes` of an inert `DOMParser` document). */
export function treeFromDom(nodes: ArrayLike<DomLikeNode>): HtmlNode[] {
  const out: HtmlNode[] = [];
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i]!;
    if (node.nodeType === TEXT_NODE) {
      out.push({ kind: "text", text: node.nodeValue ?? "" });
    } else if (node.nodeType === ELEMENT_NODE) {
      const attrs: Record<string, string> = {};
      const list = node.attributes ?? [];
      for (let j = 0; j < list.length; j++) attrs[list[j]!.name.toLowerCase()] = list[j]!.value;
      out.push({ kind: "element", name: node.nodeName.toLowerCase(), attrs, children: treeFromDom(node.childNodes) });
    }
  }
  return out;
}
