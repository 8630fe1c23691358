// Where a piece of inline HTML that starts at a given place ends.
import { allTags, tagAt, VOID_ELEMENTS } from "./htmlTags";

/**
 * The end of the inline HTML that starts at `start` (exclusive), or -1 when no
 * comment or tag starts there. A comment ends at its first comment end; an
 * opening tag extends to the closing tag of the same name that balances it.
 */
export function inlineHtmlEnd(text: string, start = 0, limit = text.length): number {
  if (text.startsWith("<!--", start)) {
    if (text.startsWith(">", start + 4)) return start + 5;
    if (text.startsWith("->", start + 4)) return start + 6;
    const close = text.indexOf("-->", start + 4);
    return close >= 0 && close + 3 <= limit ? close + 3 : -1;
  }
  const tag = tagAt(text, start);
  if (!tag || tag.end > limit) return -1;
  if (tag.closing || tag.selfClosing || VOID_ELEMENTS.has(tag.name)) return tag.end;
  let depth = 1;
  for (const next of allTags(text, tag.end, limit)) {
    if (next.name !== tag.name) continue;
    if (next.closing) depth--;
    else if (!next.selfClosing) depth++;
    if (depth === 0) return next.end;
  }
  return tag.end;
}

/** The inline HTML at the beginning of the text, or null. */
export function inlineHtmlExtent(text: string): string | null {
  const end = inlineHtmlEnd(text, 0);
  return end < 0 ? null : text.slice(0, end);
}
