// The images a note refers to: Markdown images and HTML "img" sources.
import { decodeFourReferences } from "./htmlTags";

const MARKDOWN_IMAGE =
  /!\[(?:\\.|[^\\\]])*\]\(\s*(?:<((?:\\.|[^<>\\\n])*)>|((?:\\[!-/:-@[-`{-~]|[^\s()\\])+))(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g;
const HTML_IMAGE = /<img\b[^>]*?\ssrc\s*=\s*(?:"([^"]*)"|'([^']*)')/gi;
const ESCAPED_PUNCTUATION = /\\([!-/:-@[-`{-~])/g;

/** Vault-relative image paths in order of first appearance, each once. */
export function imageReferences(noteText: string): string[] {
  const found: Array<{ at: number; path: string }> = [];
  for (const m of noteText.matchAll(MARKDOWN_IMAGE)) {
    found.push({ at: m.index, path: decodeFourReferences((m[1] ?? m[2] ?? "").replace(ESCAPED_PUNCTUATION, "$1")) });
  }
  for (const m of noteText.matchAll(HTML_IMAGE)) {
    found.push({ at: m.index, path: decodeFourReferences(m[1] ?? m[2] ?? "") });
  }
  found.sort((a, b) => a.at - b.at);
  const seen = new Set<string>();
  const out: string[] = [];
  for (const { path } of found) {
    if (path && !seen.has(path)) {
      seen.add(path);
      out.push(path);
    }
  }
  return out;
}
