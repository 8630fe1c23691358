// Bold and italic stretches whose "**" or "*" would not read back as markers
// (a closing marker between "." and a Hangul letter, say) are written as HTML.
// Each stretch is written once with private probe characters in place of its
// markers; the characters around each probe tell whether the marker would hold.
import { hasMark, pushInline, type DocNode, type Mark, type MarkName } from "./doc";
import { planMarks } from "./marks";
import { PROBE_CLOSE, PROBE_OPEN, PROBE_RUN_BASE, writeInline, type InlineMarkdown, type InlineOptions } from "./markdownInline";
import { isAllowedLinkTarget } from "./targets";

const MAX_PASSES = 8;
const MAX_RUNS = 3839;
const WHITESPACE = /\s/u;
const PUNCTUATION_OR_SYMBOL = /[\p{P}\p{S}]/u;

interface Run {
  mark: "bold" | "italic";
  children: number[];
}

function findRuns(nodes: readonly DocNode[]): Run[] {
  const runs: Run[] = [];
  for (const mark of ["bold", "italic"] as const) {
    let current: number[] | null = null;
    nodes.forEach((node, i) => {
      if (hasMark(node, mark)) {
        if (!current) runs.push({ mark, children: (current = []) });
        current.push(i);
      } else {
        current = null;
      }
    });
  }
  return runs;
}

function withProbes(nodes: readonly DocNode[], runs: readonly Run[]): DocNode[] {
  const probed = [...nodes];
  runs.forEach((run, index) => {
    const probe: Mark = { type: run.mark === "bold" ? "boldProbe" : "italicProbe", attrs: { run: index } };
    for (const child of run.children) {
      const node = probed[child]!;
      probed[child] = { ...node, marks: (node.marks ?? []).map((m) => (m.type === run.mark ? probe : m)) };
    }
  });
  return probed;
}

/**
 * The probed text with every probe turned into the marker it stands for: the
 * same text a second write would give, without writing again.
 */
function withMarkers(probed: InlineMarkdown, runs: readonly Run[]): InlineMarkdown {
  const { text } = probed;
  let out = "";
  let last = 0;
  const shifts: Array<{ at: number; shift: number }> = [];
  let shift = 0;
  for (let at = nextProbeStart(text, 0); at >= 0; ) {
    if (!isProbeMarker(text, at)) {
      at = nextProbeStart(text, at + 1);
      continue;
    }
    const marker = runs[text.charCodeAt(at + 1) - PROBE_RUN_BASE]!.mark === "bold" ? "**" : "*";
    out += text.slice(last, at) + marker;
    last = at + 2;
    shift += 2 - marker.length;
    shifts.push({ at: last, shift });
    at = nextProbeStart(text, last);
  }
  out += text.slice(last);
  const verbatimLineStarts = new Set<number>();
  for (const start of probed.verbatimLineStarts) {
    let removed = 0;
    for (const s of shifts) if (s.at <= start) removed = s.shift;
    verbatimLineStarts.add(start - removed);
  }
  return { text: out, verbatimLineStarts };
}

const PROBE_OPEN_OR_CLOSE_START = /[\ue000\ue001]/g;

function nextProbeStart(text: string, from: number): number {
  PROBE_OPEN_OR_CLOSE_START.lastIndex = from;
  const m = PROBE_OPEN_OR_CLOSE_START.exec(text);
  return m ? m.index : -1;
}

function isProbeMarker(text: string, at: number): boolean {
  const c = text.charCodeAt(at);
  if (c !== PROBE_OPEN.charCodeAt(0) && c !== PROBE_CLOSE.charCodeAt(0)) return false;
  const run = text.charCodeAt(at + 1) - PROBE_RUN_BASE;
  return run >= 0 && run <= MAX_RUNS;
}

function characterBefore(text: string, at: number): string {
  if (at === 0) return "\n";
  const low = text.charCodeAt(at - 1);
  if (low >= 0xdc00 && low <= 0xdfff && at >= 2) return text.slice(at - 2, at);
  return text[at - 1]!;
}

function characterAfter(text: string, at: number): string {
  if (at >= text.length) return "\n";
  return String.fromCodePoint(text.codePointAt(at)!);
}

/** The runs whose markers, written where the probes stand, would not be read as markers. */
function failingRuns(written: string): Set<number> {
  const failing = new Set<number>();
  for (let at = 0; at < written.length; ) {
    if (!isProbeMarker(written, at)) {
      at++;
      continue;
    }
    const start = at;
    const members: number[] = [];
    let opening = false;
    let closing = false;
    for (; at < written.length && isProbeMarker(written, at); at += 2) {
      if (written[at] === PROBE_OPEN) opening = true;
      else closing = true;
      members.push(written.charCodeAt(at + 1) - PROBE_RUN_BASE);
    }
    const before = characterBefore(written, start);
    const after = characterAfter(written, at);
    const spaceBefore = WHITESPACE.test(before);
    const spaceAfter = WHITESPACE.test(after);
    const punctBefore = PUNCTUATION_OR_SYMBOL.test(before);
    const punctAfter = PUNCTUATION_OR_SYMBOL.test(after);
    const opens = !spaceAfter && (!punctAfter || spaceBefore || punctBefore);
    const closes = !spaceBefore && (!punctBefore || spaceAfter || punctAfter);
    const fails = (opening && closing) || (opening && !opens) || (closing && !closes);
    if (fails) for (const run of members) failing.add(run);
  }
  return failing;
}

/** The children of failing runs, grown until no run is only partly inside. */
function childrenToConvert(runs: readonly Run[], failing: ReadonlySet<number>): Set<number> {
  const set = new Set<number>();
  for (const run of failing) for (const child of runs[run]!.children) set.add(child);
  for (let changed = true; changed; ) {
    changed = false;
    for (const run of runs) {
      const inside = run.children.filter((c) => set.has(c)).length;
      if (inside > 0 && inside < run.children.length) {
        for (const child of run.children) set.add(child);
        changed = true;
      }
    }
  }
  return set;
}

const CONVERTIBLE = new Set<MarkName>(["link", "bold", "italic", "strike", "code"]);
const ELEMENT: Partial<Record<MarkName, string>> = { bold: "strong", italic: "em", strike: "del", code: "code", link: "a" };

function characterReferences(value: string, alsoQuote: boolean): string {
  const special = alsoQuote ? /[&<>\\`*_[\]~"]/g : /[&<>\\`*_[\]~]/g;
  return value.replace(special, (c) => `&#${c.charCodeAt(0)};`);
}

function openTag(mark: Mark): string {
  if (mark.type !== "link") return `<${ELEMENT[mark.type]}>`;
  const title = mark.attrs?.title ? ` title="${characterReferences(String(mark.attrs.title), true)}"` : "";
  return `<a href="${characterReferences(String(mark.attrs?.href ?? ""), true)}"${title}>`;
}

/** The stretch as inline HTML, or null when HTML of this kind cannot carry it. */
export function stretchHtml(nodes: readonly DocNode[]): string | null {
  for (const node of nodes) {
    if (node.type === "hardBreak") continue;
    if (node.type !== "text" || (node.text ?? "").includes("\n")) return null;
    const marks = node.marks ?? [];
    if (marks.some((m) => !CONVERTIBLE.has(m.type))) return null;
    if (marks.some((m) => m.type === "code") && marks.length > 1) return null;
    if (marks.some((m) => m.type === "link" && !isAllowedLinkTarget(String(m.attrs?.href ?? "")))) return null;
  }
  const plan = planMarks(nodes, { tieOrder: ["link", "bold", "italic", "strike", "code"] });
  let out = "";
  nodes.forEach((node, i) => {
    for (const mark of plan.closes[i]!) out += `</${ELEMENT[mark.type]}>`;
    for (const mark of plan.opens[i]!) out += openTag(mark);
    out += node.type === "hardBreak" ? "<br>" : characterReferences(node.text ?? "", false);
  });
  for (const mark of plan.finalCloses) out += `</${ELEMENT[mark.type]}>`;
  return out;
}

function withoutEmphasis(node: DocNode, value: string): DocNode {
  const marks = (node.marks ?? []).filter((m) => m.type !== "bold" && m.type !== "italic");
  return marks.length ? { type: "text", text: value, marks } : { type: "text", text: value };
}

/** Replaces each stretch of chosen children by its HTML; reports whether anything changed. */
function convertStretches(nodes: readonly DocNode[], chosen: ReadonlySet<number>): { nodes: DocNode[]; converted: boolean } {
  const out: DocNode[] = [];
  let converted = false;
  for (let i = 0; i < nodes.length; ) {
    if (!chosen.has(i)) {
      pushInline(out, nodes[i]!);
      i++;
      continue;
    }
    let end = i;
    while (end < nodes.length && chosen.has(end)) end++;
    const stretch = nodes.slice(i, end).map((n) => ({ ...n }));
    let leading = "";
    let trailing = "";
    const first = stretch[0]!;
    if (first.type === "text") {
      leading = /^\s*/.exec(first.text ?? "")![0];
      first.text = (first.text ?? "").slice(leading.length);
    }
    const last = stretch[stretch.length - 1]!;
    if (last.type === "text") {
      trailing = /\s*$/.exec(last.text ?? "")![0];
      last.text = (last.text ?? "").slice(0, (last.text ?? "").length - trailing.length);
    }
    const inner = stretch.filter((n) => n.type !== "text" || n.text);
    const html = stretchHtml(inner);
    if (html === null) {
      for (const node of nodes.slice(i, end)) pushInline(out, node);
    } else {
      converted = true;
      if (leading) pushInline(out, withoutEmphasis(nodes[i]!, leading));
      if (html) out.push({ type: "standardInlineSource", attrs: { markdown: html } });
      if (trailing) pushInline(out, withoutEmphasis(nodes[end - 1]!, trailing));
    }
    i = end;
  }
  return { nodes: out, converted };
}

/**
 * The inline content of a paragraph or heading as it should be written: bold
 * and italic stretches that would not survive as Markdown become HTML. The
 * editor's document is not changed.
 */
export function fixEmphasis(content: readonly DocNode[]): DocNode[] {
  return fixedEmphasis(content, {}).nodes;
}

/** The inline content written as Markdown after the emphasis fix. */
export function writeFixedInline(content: readonly DocNode[], options: InlineOptions = {}): InlineMarkdown {
  const fixed = fixedEmphasis(content, options);
  return fixed.written ?? writeInline(fixed.nodes, options);
}

const PRIVATE_MARKER_CHARACTERS = /[\ue000\ue001]/;

function fixedEmphasis(content: readonly DocNode[], options: InlineOptions): { nodes: DocNode[]; written?: InlineMarkdown } {
  let nodes = [...content];
  // Text that itself holds the probe characters cannot reuse the probed writing.
  const reusable = !nodes.some((n) => n.type === "text" && PRIVATE_MARKER_CHARACTERS.test(n.text ?? ""));
  for (let pass = 0; pass < MAX_PASSES; pass++) {
    const runs = findRuns(nodes);
    if (runs.length === 0 || runs.length > MAX_RUNS) break;
    const probed = writeInline(withProbes(nodes, runs), options);
    const failing = failingRuns(probed.text);
    if (failing.size === 0) return reusable ? { nodes, written: withMarkers(probed, runs) } : { nodes };
    const result = convertStretches(nodes, childrenToConvert(runs, failing));
    if (!result.converted) break;
    nodes = result.nodes;
  }
  return { nodes };
}

