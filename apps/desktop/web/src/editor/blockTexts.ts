// The rich editor's document as Markdown, keeping the text of every top-level
// block that did not change since it was last written: a document shares its
// unchanged nodes with the one before it, so such a block is the very same
// node, and a report of a long note costs what the edits touched.
import type { Node as PmNode } from "@tiptap/pm/model";
import type { DocNode } from "../markdown/doc";
import { blockShape, joinTopBlocks, topBlockPlaces, writeTopBlock, type BlockShape, type TopBlockPlace } from "../markdown/writer";

export class BlockTexts {
  private readonly written = new WeakMap<PmNode, { place: TopBlockPlace; text: string }>();

  /** The Markdown body, as `writeMarkdown` writes it for the document's JSON. */
  write(doc: PmNode): string {
    const nodes: PmNode[] = [];
    doc.forEach((node) => void nodes.push(node));
    const places = topBlockPlaces(nodes.map(shapeOf));
    return joinTopBlocks(
      nodes.map((node, i) => {
        const place = places[i]!;
        const kept = this.written.get(node);
        if (kept && kept.place.afterEmptyParagraph === place.afterEmptyParagraph && kept.place.alternateMarker === place.alternateMarker) return kept.text;
        const text = writeTopBlock(node.toJSON() as DocNode, place);
        this.written.set(node, { place, text });
        return text;
      }),
    );
  }
}

/** Only an empty paragraph needs its JSON for its shape (its attributes decide whether it counts as empty). */
function shapeOf(node: PmNode): BlockShape {
  if (node.type.name === "paragraph" && node.childCount === 0) return blockShape(node.toJSON() as DocNode);
  return { type: node.type.name, emptyParagraph: false };
}
