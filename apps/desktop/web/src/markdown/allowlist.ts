// The HTML the editor understands as structure. Anything else stays verbatim.
import { allTags, decodeFourReferences, type Tag } from "./htmlTags";
import { isAllowedLinkTarget } from "./targets";

export const ALLOWED_ELEMENTS: ReadonlySet<string> = new Set([
  "p", "h1", "h2", "h3", "h4", "h5", "h6", "strong", "b", "em", "i", "del", "s", "u", "mark", "sup", "sub",
  "a", "img", "br", "table", "colgroup", "col", "thead", "tbody", "tfoot", "tr", "td", "th", "ul", "ol", "li",
  "pre", "code", "blockquote",
]);

const BLOCK_STYLED = new Set(["p", "h1", "h2", "h3", "h4", "h5", "h6"]);
const COLOUR = /^(?:#(?:[0-9a-f]{3}|[0-9a-f]{6})|rgb\(\s*\d{1,3}(?:\s*,\s*|\s+)\d{1,3}(?:\s*,\s*|\s+)\d{1,3}\s*\))$/i;
const TEXT_COLOUR = /^(?:#20201e|rgb\(\s*32(?:\s*,\s*|\s+)32(?:\s*,\s*|\s+)30\s*\))$/i;
const MARGIN = /^(?:2|4|6|8|10|12|14|16)em$/;
const MIN_WIDTH = /^\d+(?:\.\d+)?px$/;
const CODE_CLASS = /^language-[A-Za-z0-9_+#.-]+$/;
const LEFTOVER_MARKUP = /<[A-Za-z/!?]/;

export function isColour(value: string): boolean {
  return COLOUR.test(value.trim());
}

type DeclarationRule = (property: string, value: string) => boolean;

const blockDeclaration: DeclarationRule = (p, v) =>
  (p === "text-align" && ["left", "center", "right", "justify"].includes(v)) || (p === "margin-left" && MARGIN.test(v));
const markDeclaration: DeclarationRule = (p, v) =>
  (p === "background-color" && COLOUR.test(v)) || (p === "color" && TEXT_COLOUR.test(v));
const widthDeclaration: DeclarationRule = (p, v) => p === "min-width" && MIN_WIDTH.test(v);

function styleAllowed(style: string, rule: DeclarationRule): boolean {
  for (const declaration of style.split(";")) {
    if (declaration.trim() === "") continue;
    const colon = declaration.indexOf(":");
    if (colon < 0) return false;
    const property = declaration.slice(0, colon).trim().toLowerCase();
    const value = declaration.slice(colon + 1).trim();
    if (!rule(property, value)) return false;
  }
  return true;
}

function attributeAllowed(element: string, name: string, value: string): boolean {
  switch (name) {
    case "style":
      if (BLOCK_STYLED.has(element)) return styleAllowed(value, blockDeclaration);
      if (element === "mark") return styleAllowed(value, markDeclaration);
      if (element === "table" || element === "col") return styleAllowed(value, widthDeclaration);
      return false;
    case "data-color":
      return element === "mark" && COLOUR.test(value.trim());
    case "href":
      return element === "a" && isAllowedLinkTarget(value);
    case "target":
      return element === "a" && value === "_blank";
    case "rel":
      return element === "a" && value === "noopener noreferrer nofollow";
    case "title":
      return element === "a" || element === "img";
    case "src":
    case "alt":
      return element === "img";
    case "colspan":
    case "rowspan":
      return (element === "td" || element === "th") && value === "1";
    case "class":
      return element === "code" && CODE_CLASS.test(value);
    default:
      return false;
  }
}

export function isAllowedTag(tag: Tag): boolean {
  if (!ALLOWED_ELEMENTS.has(tag.name)) return false;
  return tag.attrs.every(([name, raw]) => attributeAllowed(tag.name, name, decodeFourReferences(raw)));
}

/** True when every tag and attribute of the piece passes the allowlist and no other markup is left. */
export function isAllowedHtml(piece: string): boolean {
  if (piece.includes("<!--")) return false;
  let rest = "";
  let last = 0;
  for (const tag of allTags(piece)) {
    if (!isAllowedTag(tag)) return false;
    rest += piece.slice(last, tag.start);
    last = tag.end;
  }
  rest += piece.slice(last);
  return !LEFTOVER_MARKUP.test(rest);
}
