// The note's headings beside the editor: marks the one being read and jumps to a chosen one.
import { useEffect, useRef, useState } from "react";
import { activeByLine, activeByTops, matchHeadings, outlineIndent, type HeadingEntry } from "./headings";

export interface SourceNavigation {
  currentLine: () => number;
  jumpToLine: (line: number) => void;
}

interface OutlinePanelProps {
  entries: readonly HeadingEntry[];
  open: boolean;
  mode: "rich" | "source";
  onClose: () => void;
  /** The scroll area of the document: the rich editor's container or the code editor's scroller. */
  scrollArea: HTMLElement | null;
  source?: SourceNavigation | null;
}

const jumpMargin = 16;
const HEADING_SELECTOR = ".ProseMirror h1, .ProseMirror h2, .ProseMirror h3, .ProseMirror h4, .ProseMirror h5, .ProseMirror h6";

function renderedHeadings(area: HTMLElement): HTMLElement[] {
  return Array.from(area.querySelectorAll<HTMLElement>(HEADING_SELECTOR));
}

function matchedElements(entries: readonly HeadingEntry[], area: HTMLElement): (HTMLElement | null)[] {
  const elements = renderedHeadings(area);
  const rendered = elements.map((e) => ({ level: Number(e.tagName.slice(1)), text: e.textContent ?? "" }));
  return matchHeadings(entries, rendered).map((i) => (i < 0 ? null : elements[i]!));
}

export function OutlinePanel({ entries, open, mode, onClose, scrollArea, source }: OutlinePanelProps) {
  const [active, setActive] = useState<number | null>(null);
  const pinned = useRef<number | null>(null);
  const list = useRef<HTMLDivElement>(null);

  useEffect(() => {
    pinned.current = null;
  }, [entries]);

  useEffect(() => {
    if (!open) return;
    let frame = 0;
    const compute = () => {
      frame = 0;
      if (pinned.current !== null) return setActive(pinned.current);
      if (mode === "source") return setActive(source ? activeByLine(entries, source.currentLine()) : null);
      if (!scrollArea) return setActive(null);
      const areaTop = scrollArea.getBoundingClientRect().top;
      const tops = matchedElements(entries, scrollArea).map((e) => (e ? e.getBoundingClientRect().top : null));
      setActive(activeByTops(tops, areaTop));
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(compute);
    };
    const unpin = () => {
      if (pinned.current === null) return;
      pinned.current = null;
      schedule();
    };
    compute();
    scrollArea?.addEventListener("scroll", schedule, { passive: true });
    document.addEventListener("selectionchange", schedule);
    const handInputs = ["wheel", "touchmove", "keydown", "pointerdown"] as const;
    for (const name of handInputs) scrollArea?.addEventListener(name, unpin, { passive: true });
    return () => {
      if (frame) cancelAnimationFrame(frame);
      scrollArea?.removeEventListener("scroll", schedule);
      document.removeEventListener("selectionchange", schedule);
      for (const name of handInputs) scrollArea?.removeEventListener(name, unpin);
    };
  }, [open, mode, entries, scrollArea, source]);

  if (!open) return null;

  const jump = (index: number) => {
    pinned.current = index;
    setActive(index);
    const entry = entries[index]!;
    if (mode === "source") {
      source?.jumpToLine(entry.line);
      return;
    }
    if (!scrollArea) return;
    const target = matchedElements(entries, scrollArea)[index];
    if (!target) return;
    const offset = target.getBoundingClientRect().top - scrollArea.getBoundingClientRect().top;
    const reduced = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    scrollArea.scrollTo({ top: Math.max(0, scrollArea.scrollTop + offset - jumpMargin), behavior: reduced ? "auto" : "smooth" });
  };

  const focusItem = (index: number) => {
    const items = list.current?.querySelectorAll<HTMLButtonElement>(".outline-item");
    items?.[Math.max(0, Math.min(index, items.length - 1))]?.focus();
  };
  const tabStop = active ?? 0;

  return (
    <aside
      className="outline-panel"
      aria-label="문서 목차"
      onKeyDown={(e) => {
        if (e.key === "Escape") {
          e.preventDefault();
          onClose();
        }
      }}
    >
      <div className="outline-header">
        <span className="outline-title" title="Markdown 및 편집기 HTML 제목 기준">
          목차
        </span>
        <button type="button" className="outline-close" aria-label="목차 닫기" title="목차 닫기" onClick={onClose}>
          ×
        </button>
      </div>
      {entries.length === 0 ? (
        <p className="outline-empty">이 메모에 제목이 없습니다</p>
      ) : (
        <div
          className="outline-list"
          ref={list}
          onKeyDown={(e) => {
            const items = Array.from(list.current?.querySelectorAll(".outline-item") ?? []);
            const at = items.indexOf(document.activeElement as Element);
            const moves: Record<string, number> = { ArrowDown: at + 1, ArrowUp: at - 1, Home: 0, End: items.length - 1 };
            if (at < 0 || !(e.key in moves)) return;
            e.preventDefault();
            focusItem(moves[e.key]!);
          }}
        >
          {entries.map((entry, index) => (
            <button
              key={`${entry.line}:${index}`}
              type="button"
              className={index === active ? "outline-item active" : "outline-item"}
              title={entry.title}
              aria-current={index === active ? "true" : undefined}
              tabIndex={index === tabStop ? 0 : -1}
              style={{ paddingLeft: `${outlineIndent(entry.level)}px` }}
              onClick={() => jump(index)}
            >
              {entry.title}
            </button>
          ))}
        </div>
      )}
    </aside>
  );
}
