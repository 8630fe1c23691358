// Literal, Unicode-aware matching over runs of adjacent text; a run ends at any
// inline item that is not text, so no match spans an image or an atom.

export interface TextRun {
  text: string;
  /** Document position of the run's first character. */
  from: number;
}

export interface MatchRange {
  from: number;
  to: number;
}

const PATTERN_CHARACTERS = /[.*+?^${}()|[\]\\/-]/g;

export function literalPattern(query: string, matchCase: boolean): RegExp | null {
  if (!query) return null;
  return new RegExp(query.replace(PATTERN_CHARACTERS, "\\$&"), matchCase ? "gu" : "giu");
}

export function findInRuns(runs: Iterable<TextRun>, query: string, matchCase: boolean): MatchRange[] {
  const pattern = literalPattern(query, matchCase);
  if (!pattern) return [];
  const out: MatchRange[] = [];
  for (const run of runs) {
    pattern.lastIndex = 0;
    for (let m = pattern.exec(run.text); m; m = pattern.exec(run.text)) {
      if (m[0].length === 0) {
        pattern.lastIndex++;
        continue;
      }
      out.push({ from: run.from + m.index, to: run.from + m.index + m[0].length });
    }
  }
  return out;
}

/** The match that stays active after an edit: the first starting at or after the mapped start of the old one. */
export function activeAfterEdit(matches: readonly MatchRange[], mappedStart: number): number {
  const at = matches.findIndex((m) => m.from >= mappedStart);
  return at < 0 ? 0 : at;
}
