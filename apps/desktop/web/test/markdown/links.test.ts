import assert from "node:assert/strict";
import { test } from "node:test";
import { imageReferences } from "../../src/markdown/imageReferences";
import { blockScanText, markWikiLinks, wikiLinkChanges, wikiLinkRanges } from "../../src/markdown/wikiLinks";
import { code, footnoteRef, t, wiki } from "./build";

test("wiki-link ranges: adjacent matches join, brackets and line ends break them", () => {
  assert.deepEqual(wikiLinkRanges("a [[b]] c [[d]][[e]] [[f\ng]] [[h[i]]"), [[2, 7], [10, 20]]);
});

test("code and atoms keep one position each in the scanned text", () => {
  const content = [t("[[a "), t("x", code), t(" b]] [["), footnoteRef("1"), t("c]]")];
  assert.equal(blockScanText(content), "[[a \ufffc b]] [[\ufffcc]]");
  assert.deepEqual(wikiLinkChanges(content), [[0, 9], [10, 16]]);
});

test("typing the closing brackets marks the whole link; deleting one unmarks it", () => {
  const typed = [t("see [[노트 제목]] now")];
  const marked = markWikiLinks(typed);
  assert.deepEqual(marked, [t("see "), t("[[노트 제목]]", wiki), t(" now")]);
  assert.equal(wikiLinkChanges(marked), null, "nothing left to change");
  const broken = [t("see "), t("[[노트 제목]", wiki), t(" now")];
  assert.deepEqual(markWikiLinks(broken), [t("see [[노트 제목] now")]);
});

test("the images a note refers to", () => {
  const note = [
    "![a](assets/one.png) ![b](<assets/two words.png> \"t\") ![c](assets/\\(3\\).png 'x')",
    '<img alt="x" src="assets/four&amp;five.png"> <IMG SRC=\'assets/one.png\'>',
    "![d](https://example.com/x.png) ![e]() ![f](<a&lt;b>) [not](image.png)",
  ].join("\n");
  assert.deepEqual(imageReferences(note), [
    "assets/one.png",
    "assets/two words.png",
    "assets/(3).png",
    "assets/four&five.png",
    "https://example.com/x.png",
    "a<b",
  ]);
});
