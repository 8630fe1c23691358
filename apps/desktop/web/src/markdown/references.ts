// Character references ("&name;", "&#123;", "&#x1F600;") as the browser decodes them.
import { decodeHTMLStrict } from "entities/decode";

export const REFERENCE_AT = /&(?:[A-Za-z][A-Za-z0-9]{1,31}|#[0-9]{1,7}|#[xX][0-9A-Fa-f]{1,6});/y;

// Notes repeat the same few references; decoding each once keeps long notes cheap.
const decoded = new Map<string, string>();

/** The text a whole reference stands for; an unknown name stays as typed. */
export function decodeReference(reference: string): string {
  let value = decoded.get(reference);
  if (value === undefined) {
    value = decodeHTMLStrict(reference);
    decoded.set(reference, value);
  }
  return value;
}

/** The reference starting at `pos`, or null. */
export function referenceAt(text: string, pos: number): string | null {
  REFERENCE_AT.lastIndex = pos;
  const m = REFERENCE_AT.exec(text);
  return m ? m[0] : null;
}
