// Document atoms that keep note text the editor cannot show as structure:
// preserved HTML, footnotes. Their views show only preview text, never the HTML.
import { Node, mergeAttributes } from "@tiptap/core";
import { previewText } from "../markdown/preview";

function atomView(className: string, label: (attrs: Record<string, unknown>) => string, inline: boolean) {
  return ({ node }: { node: { attrs: Record<string, unknown> } }) => {
    const dom = document.createElement(inline ? "span" : "div");
    dom.className = className;
    dom.contentEditable = "false";
    dom.textContent = label(node.attrs);
    return { dom };
  };
}

const raw = { raw: { default: "", rendered: false } };

export const PreservedHtml = Node.create({
  name: "preservedHtml",
  group: "block",
  atom: true,
  selectable: true,
  draggable: false,
  addAttributes: () => raw,
  parseHTML: () => [{ tag: "div[data-preserved-html]", getAttrs: (el) => ({ raw: (el as HTMLElement).getAttribute("data-preserved-html") ?? "" }) }],
  renderHTML: ({ node, HTMLAttributes }) => ["div", mergeAttributes(HTMLAttributes, { "data-preserved-html": node.attrs.raw }), previewText(String(node.attrs.raw))],
  addNodeView: () => atomView("preserved-html", (a) => previewText(String(a.raw)), false),
});

export const PreservedInlineHtml = Node.create({
  name: "preservedInlineHtml",
  group: "inline",
  inline: true,
  atom: true,
  addAttributes: () => raw,
  parseHTML: () => [{ tag: "span[data-preserved-inline-html]", getAttrs: (el) => ({ raw: (el as HTMLElement).getAttribute("data-preserved-inline-html") ?? "" }) }],
  renderHTML: ({ node, HTMLAttributes }) => ["span", mergeAttributes(HTMLAttributes, { "data-preserved-inline-html": node.attrs.raw }), previewText(String(node.attrs.raw))],
  addNodeView: () => atomView("preserved-inline-html", (a) => previewText(String(a.raw)), true),
});

export const FootnoteDefinition = Node.create({
  name: "footnoteDefinition",
  group: "block",
  atom: true,
  addAttributes: () => ({ raw: { default: "", rendered: false }, label: { default: "", rendered: false }, text: { default: "", rendered: false } }),
  parseHTML: () => [
    {
      tag: "div[data-footnote-definition]",
      getAttrs: (el) => {
        const e = el as HTMLElement;
        return { raw: e.getAttribute("data-footnote-definition") ?? "", label: e.getAttribute("data-label") ?? "", text: e.textContent ?? "" };
      },
    },
  ],
  renderHTML: ({ node }) => ["div", { "data-footnote-definition": node.attrs.raw, "data-label": node.attrs.label }, String(node.attrs.text)],
  addNodeView: () => atomView("footnote-definition", (a) => `[^${String(a.label)}] ${String(a.text)}`, false),
});

export const FootnoteReference = Node.create({
  name: "footnoteReference",
  group: "inline",
  inline: true,
  atom: true,
  addAttributes: () => ({ label: { default: "", rendered: false } }),
  parseHTML: () => [{ tag: "sup[data-footnote-reference]", getAttrs: (el) => ({ label: (el as HTMLElement).getAttribute("data-footnote-reference") ?? "" }) }],
  renderHTML: ({ node }) => ["sup", { "data-footnote-reference": node.attrs.label }, `[^${String(node.attrs.label)}]`],
  addNodeView: () => atomView("footnote-reference", (a) => `[^${String(a.label)}]`, true),
});
