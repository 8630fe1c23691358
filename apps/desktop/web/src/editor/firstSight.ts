// Tells parts of the rich editor when they first show on screen. One watcher
// per editor looks only at the blocks around the visible area: an observer per
// element costs every frame for every element (a long note holds thousands of
// code blocks), and typing would pay for all of them.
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

/** The top-level blocks overlapping the band, found by halving: blocks lie in order down the page. */
function blocksInBand(dom: HTMLElement, band: { top: number; bottom: number }): Element[] {
  const blocks = dom.children;
  let low = 0;
  let high = blocks.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (blocks[mid]!.getBoundingClientRect().bottom < band.top) low = mid + 1;
    else high = mid;
  }
  const out: Element[] = [];
  for (let i = low; i < blocks.length; i++) {
    const rect = blocks[i]!.getBoundingClientRect();
    if (rect.top > band.bottom) break;
    out.push(blocks[i]!);
  }
  return out;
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

class SightWatcher {
  private readonly waiting = new Map<Element, () => void>();
  private scheduled = false;
  private readonly resized = new ResizeObserver(() => this.schedule());
  private observed: Element | null = null;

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
    });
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
    if (this.scheduled || !this.waiting.size) return;
    this.scheduled = true;
    requestAnimationFrame(() => this.check());
  }

  private check(): void {
    this.scheduled = false;
    const dom = editorElement(this.editor);
    if (!dom?.isConnected || !this.waiting.size) return;
    const band = visibleBand(dom);
    if (!band) return;
    // Every position is read before any callback changes the page.
    const due: Element[] = [];
    for (const block of blocksInBand(dom, band)) {
      const candidates = block.classList.contains(WATCHED) ? [block] : [];
      candidates.push(...block.getElementsByClassName(WATCHED));
      for (const el of candidates) if (this.waiting.has(el) && shows(el.getBoundingClientRect(), band)) due.push(el);
    }
    for (const el of due) {
      const seen = this.waiting.get(el);
      this.waiting.delete(el);
      seen?.();
    }
  }
}

const watchers = new WeakMap<Editor, SightWatcher>();

/**
 * Calls `seen` once, the first time `el` shows on screen; `el` must not be in
 * the editor yet (a node view's element being built). Returns a function
 * that stops watching (for an element leaving the editor).
 */
export function onFirstSight(editor: Editor, el: Element, seen: () => void): () => void {
  let watcher = watchers.get(editor);
  if (!watcher) {
    watcher = new SightWatcher(editor);
    watchers.set(editor, watcher);
  }
  return watcher.watch(el, seen);
}
