// Recognising HTML tags inside Markdown text: one grammar shared by the allowlist,
// the inline extent, the reader and the HTML parser.

const ATTRIBUTE = String.raw`\s+[a-zA-Z_:][a-zA-Z0-9:._-]*(?:\s*=\s*(?:[^"'=<>\x60\x00-\x20]+|'[^']*'|"[^"]*"))?`;
const TAG_SOURCE = String.raw`<(?:([A-Za-z][A-Za-z0-9-]*)((?:${ATTRIBUTE})*)\s*(\/?)>|\/([A-Za-z][A-Za-z0-9-]*)\s*>)`;

/** Matches one tag starting exactly at lastIndex. */
export const TAG_AT = new RegExp(TAG_SOURCE, "y");
/** Finds tags anywhere. */
export const TAG_ANYWHERE = new RegExp(TAG_SOURCE, "g");
const ATTRIBUTE_PARTS = /\s+([a-zA-Z_:][a-zA-Z0-9:._-]*)(?:\s*=\s*(?:([^"'=<>`\x00-\x20]+)|'([^']*)'|"([^"]*)"))?/g;

export const VOID_ELEMENTS: ReadonlySet<string> = new Set(["br", "img", "col", "hr", "input", "wbr", "area", "embed", "source"]);

export interface Tag {
  /** Lower-case element name. */
  name: string;
  closing: boolean;
  selfClosing: boolean;
  /** Attributes in source order; names lower-cased, values as written (undecoded). */
  attrs: Array<[string, string]>;
  start: number;
  end: number;
}

function tagFromMatch(m: RegExpExecArray): Tag {
  const closing = m[4] !== undefined;
  const attrs: Array<[string, string]> = [];
  if (!closing && m[2]) {
    for (const a of m[2].matchAll(ATTRIBUTE_PARTS)) attrs.push([a[1]!.toLowerCase(), a[2] ?? a[3] ?? a[4] ?? ""]);
  }
  return {
    name: (closing ? m[4]! : m[1]!).toLowerCase(),
    closing,
    selfClosing: !closing && m[3] === "/",
    attrs,
    start: m.index,
    end: m.index + m[0].length,
  };
}

/** The tag that starts exactly at `pos`, if any. */
export function tagAt(text: string, pos: number): Tag | null {
  TAG_AT.lastIndex = pos;
  const m = TAG_AT.exec(text);
  return m ? tagFromMatch(m) : null;
}

/** Every tag of the text, in order. */
export function allTags(text: string, from = 0, to = text.length): Tag[] {
  const out: Tag[] = [];
  TAG_ANYWHERE.lastIndex = from;
  for (let m = TAG_ANYWHERE.exec(text); m && m.index < to; m = TAG_ANYWHERE.exec(text)) {
    if (m.index + m[0].length > to) break;
    out.push(tagFromMatch(m));
  }
  return out;
}

const FOUR_REFERENCES = /&(lt|gt|quot|amp);/g;
const FOUR_DECODED: Record<string, string> = { lt: "<", gt: ">", quot: '"', amp: "&" };

/** Decodes only "&lt;", "&gt;", "&quot;" and "&amp;", in one pass. */
export function decodeFourReferences(value: string): string {
  return value.replace(FOUR_REFERENCES, (_m, name: string) => FOUR_DECODED[name]!);
}

export function escapeHtmlText(value: string): string {
  return value.replace(/[&<>]/g, (c) => (c === "&" ? "&amp;" : c === "<" ? "&lt;" : "&gt;"));
}

export function escapeHtmlAttribute(value: string): string {
  return escapeHtmlText(value).replace(/"/g, "&quot;");
}
