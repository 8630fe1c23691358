// What a preserved piece of HTML shows in the editor instead of itself.
import { decodeFourReferences } from "./htmlTags";

const COMMENT = /<!--[\s\S]*?(?:-->|$)/g;
const SCRIPT_OR_STYLE = /<(script|style)\b[^>]*>[\s\S]*?(?:<\/\1\s*>|$)/gi;
const ANY_TAG = /<\/?[A-Za-z][^>]*>/g;
const LONG = 80;

export function previewText(raw: string): string {
  const shown = decodeFourReferences(raw.replace(COMMENT, "").replace(SCRIPT_OR_STYLE, "").replace(ANY_TAG, " ")).trim();
  if (shown) return shown;
  const trimmed = raw.trim();
  if (trimmed.startsWith("<!--")) return "HTML 주석";
  const chars = [...trimmed];
  return chars.length > LONG ? chars.slice(0, LONG).join("") + "…" : trimmed;
}
