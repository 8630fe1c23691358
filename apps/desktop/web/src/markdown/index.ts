// The Markdown round trip of the editor, as pure modules: no DOM needed.
export type { DocNode, Mark, MarkName, NodeName } from "./doc";
export { splitFrontMatter, type NoteParts } from "./frontMatter";
export { readMarkdown, type ReadOptions } from "./reader";
export { writeMarkdown, escapeLineStart } from "./writer";
export { escapeText, linkDestination } from "./markdownInline";
export { isAllowedHtml } from "./allowlist";
export { inlineHtmlExtent } from "./inlineHtml";
export { previewText } from "./preview";
export { fallbackHtml, needsFallback } from "./fallback";
export { fixEmphasis } from "./emphasis";
export { codeSpan } from "./inlineCode";
export { isAllowedImageSource, isAllowedLinkTarget, isOpenableLink } from "./targets";
export { normaliseColour } from "./colour";
export { parseHtmlFragment, treeFromDom, type HtmlNode, type HtmlParser, type DomLikeNode } from "./htmlParse";
export { blockScanText, wikiLinkChanges, wikiLinkRanges, type Range } from "./wikiLinks";
export { imageReferences } from "./imageReferences";
export { decodeReference } from "./references";
