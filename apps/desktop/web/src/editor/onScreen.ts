// What of the rich editor is on screen. One watcher per editor looks only at
// the blocks around the visible area, found by halving; it tells parts when
// they first show, and has the blocks of a long note that stand far (see
// farBlocks) drawn as they come near the screen. Both are done without
// observers per element: the browser works through every observed element
// on every frame, and a long note holds thousands of blocks.
import type { Editor } from "@tiptap/core";
import { blockLines, boxRules, DRAWN_MARGIN, drawBlocks, farBlocksKey, farNodeOf, hasFarBlocks, isHiddenBox } from "./farBlocks";

// Set once, before the element enters the editor: a later change of the
// element would reach the editor as an edit of its content.
const WATCHED = "first-sight";

/** The part of the window the editor's content can show in: the window cut by every scrolling ancestor. */
function visibleBand(dom: HTMLElement): { top: number; bottom: number } | null {
  let top = 0;
  let bottom = window.innerHeight;
  for (let el = dom.parentElement; el && el !== document.documentElement; el = el.parentElement) {
    const overflow = getComputedStyle(el).overflowY;
    if (overflow === "visible") continue;
    const rect = el.getBoundingClientRect();
    top = Math.max(top, rect.top);
    bottom = Math.min(bottom, rect.bottom);
  }
  return bottom > top ? { top, bottom } : null;
}

const shows = (rect: DOMRect, band: { top: number; bottom: number }) =>
  (rect.width > 0 || rect.height > 0) && rect.bottom >= band.top && rect.top <= band.bottom;

/** Where a block lies: a box not laid out lies at the bottom of the nearest box before it that is. */
function placeOf(block: Element): { top: number; bottom: number } {
  let el: Element | null = block;
  while (el && isHiddenBox(el)) el = el.previousElementSibling;
  if (!el) return { top: 0, bottom: 0 };
  const rect = el.getBoundingClientRect();
  return el === block ? rect : { top: rect.bottom, bottom: rect.bottom };
}

/** The indices of the first and last top-level blocks overlapping the band (last < first: none), found by halving: blocks lie in order down the page. */
function blocksInBand(dom: HTMLElement, band: { top: number; bottom: number }): { first: number; last: number } {
  const blocks = dom.children;
  let low = 0;
  let high = blocks.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (placeOf(blocks[mid]!).bottom < band.top) low = mid + 1;
    else high = mid;
  }
  const first = low;
  high = blocks.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (placeOf(blocks[mid]!).top <= band.bottom) low = mid + 1;
    else high = mid;
  }
  return { first, last: low - 1 };
}

/** The attribute naming an editor's element for its own rule (the measured line of far blocks). */
export const SCREEN_ATTRIBUTE = "data-screen";
let screens = 0;

/** A fresh value of `SCREEN_ATTRIBUTE` for an editor being made. */
export function nextScreenName(): string {
  return String(++screens);
}

/** The editor's element, once its view exists. */
function editorElement(editor: Editor): HTMLElement | null {
  if (editor.isDestroyed) return null;
  try {
    return editor.view.dom;
  } catch {
    return null; // Tiptap throws while the view is not created yet
  }
}

class ScreenWatcher {
  private readonly waiting = new Map<Element, () => void>();
  private scheduled = false;
  private readonly resized = new ResizeObserver(() => this.schedule());
  private observed: Element | null = null;
  private rule: HTMLStyleElement | null = null;
  /** Set while some blocks stand far; the height of their lines is measured once. */
  private drawing = false;
  private measured = false;

  constructor(private readonly editor: Editor) {
    const schedule = () => this.schedule();
    const onUpdate = () => {
      this.observe();
      this.schedule();
    };
    window.addEventListener("scroll", schedule, { capture: true, passive: true });
    window.addEventListener("resize", schedule, { passive: true });
    editor.on("update", onUpdate);
    editor.on("destroy", () => {
      window.removeEventListener("scroll", schedule, { capture: true });
      window.removeEventListener("resize", schedule);
      editor.off("update", onUpdate);
      this.resized.disconnect();
      this.waiting.clear();
      this.rule?.remove();
    });
  }

  /** The note has just been given to the view. */
  start(): void {
    this.observe();
    this.drawing = hasFarBlocks(this.editor.state);
    this.measured = false;
    if (this.drawing) {
      this.measureLines();
      // Sized by a guess until the drawn blocks can be measured (an editor not laid out yet).
      if (!this.measured) this.setLine("1.6em");
      this.schedule();
    }
  }

  watch(el: Element, seen: () => void): () => void {
    el.classList.add(WATCHED);
    this.waiting.set(el, seen);
    this.observe();
    this.schedule();
    return () => void this.waiting.delete(el);
  }

  /** A change of the editor's size (shown at last, a window resized, blocks added) can bring blocks into view. */
  private observe(): void {
    const dom = editorElement(this.editor);
    if (!dom || dom === this.observed) return;
    this.resized.disconnect();
    this.resized.observe(dom);
    this.observed = dom;
  }

  private schedule(): void {
    if (this.scheduled || (!this.waiting.size && !this.drawing)) return;
    this.scheduled = true;
    requestAnimationFrame(() => this.check());
  }

  /** Has the blocks within `DRAWN_MARGIN` of those on screen drawn, and looks again once they are. */
  private draw(dom: HTMLElement, first: number, last: number): void {
    const view = this.editor.view;
    if (view.composing) return; // the update after the composition looks again
    const nodes = [];
    const blocks = dom.children;
    // Counted once: the count walks every block.
    const end = Math.min(blocks.length - 1, last + DRAWN_MARGIN);
    for (let i = Math.max(0, first - DRAWN_MARGIN); i <= end; i++) {
      const node = farNodeOf(blocks[i]!);
      if (node) nodes.push(node);
    }
    if (!nodes.length) return;
    const before = farBlocksKey.getState(view.state);
    drawBlocks(view, nodes);
    if (farBlocksKey.getState(view.state) !== before) this.schedule();
  }

  /**
   * The height of a line of a block standing far, from the blocks drawn at
   * the top: the distance from each to the next over their lines. Measured
   * once, while every far block lies below the screen, so nothing shown moves.
   */
  private measureLines(): void {
    const dom = editorElement(this.editor);
    const name = dom?.getAttribute(SCREEN_ATTRIBUTE);
    if (!dom || !name || this.measured) return;
    const doc = this.editor.state.doc;
    const count = Math.min(dom.children.length, doc.childCount);
    let height = 0;
    let lines = 0;
    let top = count ? dom.children[0]!.getBoundingClientRect().top : 0;
    for (let i = 0; i + 1 < count; i++) {
      const next = dom.children[i + 1]!;
      if (farNodeOf(next)) break;
      const nextTop = next.getBoundingClientRect().top;
      if (doc.child(i).type.name !== "heading") {
        height += nextTop - top;
        lines += blockLines(doc.child(i));
      }
      top = nextTop;
    }
    if (!lines || height <= 0) return;
    this.measured = true;
    this.setLine(`${(height / lines).toFixed(2)}px`);
  }

  private setLine(line: string): void {
    const name = editorElement(this.editor)?.getAttribute(SCREEN_ATTRIBUTE);
    if (!name) return;
    if (!this.rule) {
      this.rule = document.createElement("style");
      document.head.append(this.rule);
    }
    this.rule.textContent = boxRules(`.rich-editor[${SCREEN_ATTRIBUTE}="${name}"]`, line);
  }

  private check(): void {
    this.scheduled = false;
    const dom = editorElement(this.editor);
    if (!dom?.isConnected) return;
    const band = visibleBand(dom);
    if (!band) return;
    const { first, last } = blocksInBand(dom, band);
    // Every position is read before any callback changes the page.
    const due: Element[] = [];
    for (let i = first; i <= last && this.waiting.size; i++) {
      const block = dom.children[i]!;
      const candidates = block.classList.contains(WATCHED) ? [block] : [];
      candidates.push(...block.getElementsByClassName(WATCHED));
      for (const el of candidates) if (this.waiting.has(el) && shows(el.getBoundingClientRect(), band)) due.push(el);
    }
    if (this.drawing) {
      if (!this.measured) this.measureLines();
      this.draw(dom, first, Math.max(first, last));
    }
    for (const el of due) {
      const seen = this.waiting.get(el);
      this.waiting.delete(el);
      seen?.();
    }
  }
}

const watchers = new WeakMap<Editor, ScreenWatcher>();

function watcherOf(editor: Editor): ScreenWatcher {
  let watcher = watchers.get(editor);
  if (!watcher) {
    watcher = new ScreenWatcher(editor);
    watchers.set(editor, watcher);
  }
  return watcher;
}

/** Has the blocks of a long note that stand far drawn as they come near the screen; called once the view holds the note. */
export function drawNearScreen(editor: Editor): void {
  watcherOf(editor).start();
}

/**
 * Calls `seen` once, the first time `el` shows on screen; `el` must not be in
 * the editor yet (a node view's element being built). Returns a function
 * that stops watching (for an element leaving the editor).
 */
export function onFirstSight(editor: Editor, el: Element, seen: () => void): () => void {
  return watcherOf(editor).watch(el, seen);
}
