// Where marks open and close when inline content is written as delimited text
// (Markdown markers or HTML elements): a mark that covers adjacent pieces is
// opened once and closed once, as far as nesting allows.
import { markAttrsEqual, type DocNode, type Mark, type MarkName } from "./doc";

export interface MarkPlan {
  /** Marks to close before node i, innermost first. */
  closes: Mark[][];
  /** Marks to open before node i, outermost first. */
  opens: Mark[][];
  /** Marks still open after the last node, innermost first. */
  finalCloses: Mark[];
}

export interface PlanOptions {
  /** Order among marks that continue equally far. */
  tieOrder: readonly MarkName[];
  /** Marks that must stay innermost (their content is literal). */
  innermost?: ReadonlySet<MarkName>;
  /** Marks that are not written at all. */
  ignored?: ReadonlySet<MarkName>;
}

function has(marks: readonly Mark[], mark: Mark): boolean {
  return marks.some((m) => markAttrsEqual(m, mark));
}

const NOTHING: Mark[] = [];

export function planMarks(nodes: readonly DocNode[], options: PlanOptions): MarkPlan {
  const { tieOrder, innermost = new Set(), ignored = new Set() } = options;
  const marksOf = nodes.map((n) => (n.marks ?? []).filter((m) => !ignored.has(m.type)));
  const reach = (mark: Mark, from: number) => {
    let i = from;
    while (i < nodes.length && has(marksOf[i]!, mark)) i++;
    return i - from;
  };
  const rank = (mark: Mark) => {
    const at = tieOrder.indexOf(mark.type);
    return at < 0 ? tieOrder.length : at;
  };

  const stack: Mark[] = [];
  const closes: Mark[][] = [];
  const opens: Mark[][] = [];
  marksOf.forEach((marks, i) => {
    let keep = 0;
    while (keep < stack.length && has(marks, stack[keep]!)) keep++;
    const missing = marks.length === 0 ? NOTHING : marks.filter((m) => !stack.slice(0, keep).some((s) => markAttrsEqual(s, m)));
    if (missing.length > 0) {
      const firstLiteral = stack.findIndex((m, at) => at < keep && innermost.has(m.type));
      if (firstLiteral >= 0) keep = firstLiteral;
    }
    if (keep === stack.length && missing.length === 0) {
      closes.push(NOTHING);
      opens.push(NOTHING);
      return;
    }
    const closing = stack.splice(keep).reverse();
    const opening = marks
      .filter((m) => !has(stack, m))
      .sort((a, b) => {
        const literal = Number(innermost.has(a.type)) - Number(innermost.has(b.type));
        if (literal !== 0) return literal;
        return reach(b, i) - reach(a, i) || rank(a) - rank(b);
      });
    stack.push(...opening);
    closes.push(closing);
    opens.push(opening);
  });
  return { closes, opens, finalCloses: stack.reverse() };
}
