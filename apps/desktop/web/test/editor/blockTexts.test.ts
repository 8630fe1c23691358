// Writing block by block with kept texts must give the bytes the whole-document writer gives, also after edits that move blocks' places.
import assert from "node:assert/strict";
import { readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { test } from "node:test";
import { getSchema } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { EditorState, type Transaction } from "@tiptap/pm/state";
import { BlockTexts } from "../../src/editor/blockTexts";
import { richExtensions } from "../../src/editor/extensions";
import { splitFrontMatter } from "../../src/markdown/frontMatter";
import { readMarkdown } from "../../src/markdown/reader";
import { writeMarkdown } from "../../src/markdown/writer";

const schema = getSchema(richExtensions({ isComposing: () => false }));
const whole = (doc: PmNode) => writeMarkdown(doc.toJSON());
const load = (markdown: string) => EditorState.create({ schema, doc: schema.nodeFromJSON(readMarkdown(markdown)) });

function topStart(doc: PmNode, index: number): number {
  let pos = 0;
  for (let i = 0; i < index; i++) pos += doc.child(i).nodeSize;
  return pos;
}

test("the fixtures and example notes come out as the whole-document writer writes them", () => {
  const dir = join(process.cwd(), "test/markdown/fixtures");
  for (const name of readdirSync(dir).filter((n) => n.endsWith(".md"))) {
    const doc = load(splitFrontMatter(readFileSync(join(dir, name), "utf8")).body).doc;
    const texts = new BlockTexts();
    assert.equal(texts.write(doc), whole(doc), name);
    assert.equal(texts.write(doc), whole(doc), `${name}, from kept texts`);
  }
});

test("edits: kept texts follow changed places (empty paragraphs, lists of one kind in a row)", () => {
  const note = ["문단 하나", "- 가\n- 나", "* 다", "- 라", "", "1. 하나", "끝 문단"].join("\n\n");
  const edits: Array<[string, (s: EditorState) => Transaction]> = [
    ["typing in a middle block", (s) => s.tr.insertText("추가", topStart(s.doc, 1) + 3)],
    ["an empty paragraph before a list", (s) => s.tr.insert(topStart(s.doc, 2), schema.nodes.paragraph!.create())],
    ["the list between two lists removed", (s) => s.tr.delete(topStart(s.doc, 2), topStart(s.doc, 3))],
    ["the first block removed", (s) => s.tr.delete(0, topStart(s.doc, 1))],
    ["a paragraph indented", (s) => s.tr.setNodeMarkup(topStart(s.doc, s.doc.childCount - 1), undefined, { indent: 1 })],
  ];
  for (const [name, edit] of edits) {
    let state = load(note);
    const texts = new BlockTexts();
    assert.equal(texts.write(state.doc), whole(state.doc));
    state = state.apply(edit(state));
    assert.equal(texts.write(state.doc), whole(state.doc), name);
    state = state.apply(edit(state));
    assert.equal(texts.write(state.doc), whole(state.doc), `${name}, twice`);
  }
});
