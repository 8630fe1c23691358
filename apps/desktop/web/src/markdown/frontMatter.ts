// A note's text is a kept prefix (byte-order mark, front matter) and an editable body.
import { isMap, parseDocument } from "yaml";

export interface NoteParts {
  prefix: string;
  body: string;
}

const BOM = "\ufeff";
const OPENING = /^---[ \t]*(?:\r?\n)/;
const CLOSING_LINE = /^(?:---|\.\.\.)[ \t]*\r?$/;

function readsAsMapping(yamlText: string): boolean {
  try {
    const document = parseDocument(yamlText, { prettyErrors: false });
    if (document.errors.length > 0) return false;
    return document.contents === null || isMap(document.contents);
  } catch {
    return false;
  }
}

export function splitFrontMatter(text: string): NoteParts {
  const bom = text.startsWith(BOM) ? BOM : "";
  const rest = text.slice(bom.length);
  const opening = OPENING.exec(rest);
  if (!opening) return { prefix: bom, body: rest };
  for (let lineStart = opening[0].length; lineStart < rest.length; ) {
    const newline = rest.indexOf("\n", lineStart);
    const lineEnd = newline < 0 ? rest.length : newline;
    if (CLOSING_LINE.test(rest.slice(lineStart, lineEnd))) {
      if (!readsAsMapping(rest.slice(opening[0].length, lineStart))) break;
      const end = newline < 0 ? rest.length : newline + 1;
      return { prefix: bom + rest.slice(0, end), body: rest.slice(end) };
    }
    lineStart = lineEnd + 1;
  }
  return { prefix: bom, body: rest };
}
