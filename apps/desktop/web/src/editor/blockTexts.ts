// The rich editor's document as Markdown, keeping the text of every top-level
// block that did not change since it was last written: a document shares its
// unchanged nodes with the one before it, so such a block is the very same
// node, and a report of a long note costs what the edits touched.
import type { Node as PmNode } from "@tiptap/pm/model";
import type { DocNode } from "../markdown/doc";
import { blockShape, joinTopBlocks, topBlockPlaces, writeTopBlock, type BlockShape, type TopBlockPlace } from "../markdown/writer";

const SLICE_MS = 8;

export class BlockTexts {
  private readonly written = new WeakMap<PmNode, { place: TopBlockPlace; text: string }>();

  /** The Markdown body, as `writeMarkdown` writes it for the document's JSON. */
  write(doc: PmNode): string {
    const { nodes, places } = placed(doc);
    return joinTopBlocks(nodes.map((node, i) => this.text(node, places[i]!)));
  }

  /**
   * Writes the document's blocks ahead, a few milliseconds at a time when
   * nothing else waits, so that even the first report after opening a long
   * note writes only what was edited. Returns a function that stops it.
   */
  prepare(doc: PmNode): () => void {
    const { nodes, places } = placed(doc);
    let next = 0;
    let stopped = false;
    const slice = () => {
      if (stopped) return;
      const end = performance.now() + SLICE_MS;
      while (next < nodes.length && performance.now() < end) {
        this.text(nodes[next]!, places[next]!);
        next++;
      }
      if (next < nodes.length) later(slice);
    };
    later(slice);
    return () => void (stopped = true);
  }

  private text(node: PmNode, place: TopBlockPlace): string {
    const kept = this.written.get(node);
    if (kept && kept.place.afterEmptyParagraph === place.afterEmptyParagraph && kept.place.alternateMarker === place.alternateMarker) return kept.text;
    const text = writeTopBlock(node.toJSON() as DocNode, place);
    this.written.set(node, { place, text });
    return text;
  }
}

/** When the page is idle, where the browser can tell. */
function later(run: () => void): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(run, { timeout: 1000 });
  else setTimeout(run, 20);
}

function placed(doc: PmNode): { nodes: PmNode[]; places: TopBlockPlace[] } {
  const nodes: PmNode[] = [];
  doc.forEach((node) => void nodes.push(node));
  return { nodes, places: topBlockPlaces(nodes.map(shapeOf)) };
}

/** Only an empty paragraph needs its JSON for its shape (its attributes decide whether it counts as empty). */
function shapeOf(node: PmNode): BlockShape {
  if (node.type.name === "paragraph" && node.childCount === 0) return blockShape(node.toJSON() as DocNode);
  return { type: node.type.name, emptyParagraph: false };
}
