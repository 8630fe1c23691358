// Inline code as a code span that reads back as exactly its text.

/** The code span for a piece of inline code: fences longer than any backtick run inside. */
export function codeSpan(code: string): string {
  if (!needsLongerCodeSpan(code)) return "`" + code + "`";
  let longest = 0;
  for (const run of code.match(/`+/g) ?? []) longest = Math.max(longest, run.length);
  const fence = "`".repeat(longest + 1);
  const allBlank = /^ *$/.test(code);
  const padded = !allBlank && (/^[` ]/.test(code) || /[` ]$/.test(code));
  const pad = padded ? " " : "";
  return fence + pad + code + pad + fence;
}

/** True when the plain one-backtick form would not read back as the same text. */
export function needsLongerCodeSpan(code: string): boolean {
  return code.includes("`") || (code.startsWith(" ") && code.endsWith(" ") && /[^ ]/.test(code));
}
