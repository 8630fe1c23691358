// The syntax highlighter with exactly the languages code blocks offer.
import { createLowlight } from "lowlight";
import bash from "highlight.js/lib/languages/bash";
import cpp from "highlight.js/lib/languages/cpp";
import csharp from "highlight.js/lib/languages/csharp";
import css from "highlight.js/lib/languages/css";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import plaintext from "highlight.js/lib/languages/plaintext";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";

export const PICKER_LANGUAGES = [
  "text", "typescript", "javascript", "tsx", "jsx", "json", "html", "css", "rust", "python", "bash", "sql", "yaml", "markdown", "cpp", "csharp",
] as const;

const lowlight = createLowlight({ javascript, typescript, json, xml, css, rust, python, bash, sql, yaml, markdown, cpp, csharp, plaintext });
lowlight.registerAlias({ typescript: ["tsx"], javascript: ["jsx"] });

// Plain text is a language one picks, never one that detection guesses.
const DETECTABLE = lowlight.listLanguages().filter((name) => name !== "plaintext");

export const highlighter = {
  highlight: lowlight.highlight.bind(lowlight),
  highlightAuto: (code: string) => lowlight.highlightAuto(code, { subset: DETECTABLE }),
  listLanguages: lowlight.listLanguages.bind(lowlight),
  registered: lowlight.registered.bind(lowlight),
};

export function isRegisteredLanguage(name: string | null | undefined): boolean {
  return Boolean(name) && lowlight.registered(name!);
}
