// What of the rich editor is on screen. One watcher per editor looks only at
// the blocks around the visible area, found by halving; it tells parts when
// they first show, and keeps the blocks far from the screen out of layout
// and paint. Both are done without observers per element: the browser works
// through every observed element on every frame, and a long note holds
// thousands of blocks (the `content-visibility: auto` that skips blocks out
// of view is observed that way too, so it is kept to the blocks near the
// screen and the others are skipped outright).
import type { Editor } from "@tiptap/core";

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

/** The indices of the first and last top-level blocks overlapping the band (last < first: none), found by halving: blocks lie in order down the page. */
function blocksInBand(dom: HTMLElement, band: { top: number; bottom: number }): { first: number; last: number } {
  const blocks = dom.children;
  let low = 0;
  let high = blocks.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (blocks[mid]!.getBoundingClientRect().bottom < band.top) low = mid + 1;
    else high = mid;
  }
  const first = low;
  high = blocks.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (blocks[mid]!.getBoundingClientRect().top <= band.bottom) low = mid + 1;
    else high = mid;
  }
  return { first, last: low - 1 };
}

/** Blocks drawn on each side of those on screen. */
export const DRAWN_MARGIN = 150;
/** The drawn blocks move once those on screen come this near an end of them. */
const DRAWN_SLACK = 50;
/** The attribute naming an editor's element for its own drawn-blocks rule. */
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
  /** Indices of the first and last block drawn; null while every block is. */
  private drawn: { from: number; to: number } | null = null;
  private rule: HTMLStyleElement | null = null;
  private drawing = false;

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

  /**
   * Was: keeps blocks far from the screen undrawn through `content-visibility`.
   * Left off: in WebKitGTK that made every keystroke in a long note cost a
   * layout of seconds; `draw` stays for a way of skipping blocks that is cheap there.
   */
  start(blocks: number): void {
    void blocks;
    this.observe();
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

  /** Draws the blocks from `first - DRAWN_MARGIN` to `last + DRAWN_MARGIN`, unless those on screen are well inside the drawn ones already. */
  private draw(dom: HTMLElement, first: number, last: number, count = dom.childElementCount): void {
    const name = dom.getAttribute(SCREEN_ATTRIBUTE);
    if (!name) return;
    const drawn = this.drawn;
    if (count <= 2 * DRAWN_MARGIN) {
      if (drawn) this.setRule(null, name);
      return;
    }
    if (drawn && Math.max(0, first - DRAWN_SLACK) >= drawn.from && Math.min(count - 1, last + DRAWN_SLACK) <= drawn.to) return;
    this.setRule({ from: Math.max(0, first - DRAWN_MARGIN), to: last + DRAWN_MARGIN }, name);
  }

  private setRule(drawn: { from: number; to: number } | null, name: string): void {
    this.drawn = drawn;
    if (!drawn) {
      this.rule?.remove();
      this.rule = null;
      return;
    }
    if (!this.rule) {
      this.rule = document.createElement("style");
      document.head.append(this.rule);
    }
    const editor = `.rich-editor[${SCREEN_ATTRIBUTE}="${name}"]`;
    this.rule.textContent =
      `${editor} > * { content-visibility: hidden; }\n` +
      `${editor} > :nth-child(n+${drawn.from + 1}):nth-child(-n+${drawn.to + 1}) { content-visibility: auto; }`;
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
    if (this.drawing) this.draw(dom, first, Math.max(first, last));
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

/**
 * Keeps the blocks of a long note that are far from the screen out of layout
 * and paint, from now on; the editor's element carries `SCREEN_ATTRIBUTE`.
 * `blocks`: how many top-level blocks the note about to be shown has.
 */
export function drawNearScreen(editor: Editor, blocks: number): void {
  watcherOf(editor).start(blocks);
}

/**
 * Calls `seen` once, the first time `el` shows on screen; `el` must not be in
 * the editor yet (a node view's element being built). Returns a function
 * that stops watching (for an element leaving the editor).
 */
export function onFirstSight(editor: Editor, el: Element, seen: () => void): () => void {
  return watcherOf(editor).watch(el, seen);
}
