import assert from "node:assert/strict";
import { test } from "node:test";
import { isAllowedHtml } from "../../src/markdown/allowlist";
import { normaliseColour } from "../../src/markdown/colour";
import { cell, heading, highlightMark, image, paragraph, type DocNode } from "../../src/markdown/doc";
import { parseHtmlFragment, treeFromDom, type DomLikeNode } from "../../src/markdown/htmlParse";
import { inlineHtmlExtent } from "../../src/markdown/inlineHtml";
import { previewText } from "../../src/markdown/preview";
import { readMarkdown } from "../../src/markdown/reader";
import { isAllowedImageSource, isAllowedLinkTarget, isOpenableLink } from "../../src/markdown/targets";
import { writeMarkdown } from "../../src/markdown/writer";
import { bold, br, doc, footnoteRef, italic, link, p, preserved, preservedInline, strike, t, underline, wiki } from "./build";

test("the allowlist", () => {
  const cases: Array<[string, boolean]> = [
    ['<p style="text-align: center; margin-left: 16em">x</p>', true],
    ['<h3 style="TEXT-ALIGN: justify;">x</h3>', true],
    ['<p style="margin-left: 18em">x</p>', false],
    ['<p style="margin-left: 3em">x</p>', false],
    ['<p style="color: red">x</p>', false],
    ['<p style="text-align">x</p>', false],
    ['<mark data-color="#FED" style="background-color: rgb(1 2,3); color: #20201e">m</mark>', true],
    ['<mark style="color: #000000">m</mark>', false],
    ['<a href="notes/a.md" target="_blank" rel="noopener noreferrer nofollow" title="anything">a</a>', true],
    ['<a href="javascript:alert(1)">a</a>', false],
    ['<a href="/etc/passwd">a</a>', false],
    ['<a href="x" target="_self">a</a>', false],
    ['<img src="data:x" alt="a" title="t">', true],
    ['<img src="a.png" onerror="x()">', false],
    ['<td colspan="1" rowspan="1">c</td>', true],
    ['<td colspan="2">c</td>', false],
    ['<table style="min-width: 37.5px"><col style="min-width: 25px"></table>', true],
    ['<code class="language-c++">x</code>', true],
    ['<code class="x">x</code>', false],
    ['<strong>a</strong><B>b</B><br/><BR>', true],
    ["<div>a</div>", false],
    ["<!-- c -->", false],
    ["a < b > c", true],
    ["<p>a <x-y", false],
    ["<?php ?>", false],
    ["<<i>b", false],
    ['<a href="&quot;x&quot;">q</a>', true],
  ];
  for (const [html, allowed] of cases) assert.equal(isAllowedHtml(html), allowed, html);
});

test("the inline HTML extent", () => {
  const cases: Array<[string, string | null]> = [
    ["<!-- a --> b", "<!-- a -->"],
    ["<!--> b", "<!-->"],
    ["<!-- open", null],
    ["<span>a <span>b</span> c</span> d", "<span>a <span>b</span> c</span>"],
    ["<SPAN>a</span> d", "<SPAN>a</span>"],
    ["<span>never closed", "<span>"],
    ["<br> x", "<br>"],
    ["<img src='a'> x", "<img src='a'>"],
    ["<x/> y</x>", "<x/>"],
    ["</u> x", "</u>"],
    ["<3 x", null],
    ["x <b>", null],
  ];
  for (const [text, extent] of cases) assert.equal(inlineHtmlExtent(text), extent, text);
});

test("the preview text of preserved HTML", () => {
  const cases: Array<[string, string]> = [
    ["<div>\n  <b>굵게</b> &amp; &lt;태그&gt;\n</div>", "굵게  & <태그>"],
    ["<!-- only a comment -->", "HTML 주석"],
    ['<script>alert("x")</script><style>p{}</style><div title="t"></div>', '<script>alert("x")</script><style>p{}</style><div title="t"></div>'],
    ["<img src='a.png'>", "<img src='a.png'>"],
    [`<div class="${"x".repeat(100)}"></div>`, `<div class="${"x".repeat(68)}…`],
  ];
  for (const [raw, preview] of cases) assert.equal(previewText(raw), preview, raw);
});

test("link and image targets", () => {
  const cases: Array<[string, boolean, boolean, boolean]> = [
    // target, link allowed, image allowed, openable
    ["https://example.com/a?b=c", true, true, true],
    ["HTTP://EXAMPLE.COM", true, true, true],
    ["https://", false, false, false],
    ["mailto:me@example.com", true, false, false],
    ["mailto:", false, false, false],
    ["#제목", true, false, false],
    ["notes/다른 문서.md", true, true, false],
    ["../a%20b.md", true, true, false],
    ["/absolute/path", false, false, false],
    ["%2Fabsolute", false, false, false],
    ["javascript:alert(1)", false, false, false],
    ["file:///etc/passwd", false, false, false],
    ["data:text/html,x", false, false, false],
    ["", false, false, false],
    [" a.md", false, false, false],
    ["a%0A.md", false, false, false],
    ["a\\b.md", false, false, false],
    ["bad%zz", false, false, false],
  ];
  for (const [target, allowed, imageAllowed, openable] of cases) {
    assert.equal(isAllowedLinkTarget(target), allowed, `link ${target}`);
    assert.equal(isAllowedImageSource(target), imageAllowed, `image ${target}`);
    assert.equal(isOpenableLink(target), openable, `open ${target}`);
  }
});

test("colours", () => {
  const cases: Array<[string, string | null]> = [
    ["#FEF08A", "#fef08a"],
    ["#AbC", "#aabbcc"],
    ["rgb(254, 215, 170)", "#fed7aa"],
    ["rgb(0 0 0)", "#000000"],
    ["rgb(256, 0, 0)", null],
    ["#abcd", null],
    ["red", null],
    ["", null],
  ];
  for (const [value, colour] of cases) assert.equal(normaliseColour(value), colour, value);
});

test("what the fallback writes reads back as the same structure", () => {
  const table = (align: "left" | null, ...content: DocNode[]): DocNode => ({
    type: "table",
    content: [{ type: "tableRow", content: [cell(true, [paragraph(content)]), cell(true, [p(t("x"))], align)] }],
  });
  const documents: DocNode[] = [
    doc(paragraph([t("가운데 "), t("굵게", bold), t(" "), t("기울임", italic), t("취소", strike)], 0, "center")),
    doc(paragraph([t("two levels")], 2), paragraph([t("eight")], 8, "justify")),
    doc(heading(3, [t("제목 "), t("u", underline)], 1, "right")),
    doc(p(t("a "), t("밑줄", underline), t(" b"), br, t("<&>\" c"), t("[[w]]", wiki))),
    doc(p(t("h", highlightMark("#fed7aa")), t("plain "), t("n", highlightMark(null)), t("l", link("https://example.com", 'say "x"')))),
    doc(p(t("sup", { type: "superscript" }), t("sub", { type: "subscript" }), image("assets/a.png", "대체", "제목"))),
    doc(table(null, t("u", underline), t(" "), t("b", bold))),
  ];
  for (const document of documents) {
    const written = writeMarkdown(document);
    assert.match(written, /^<(p|h3|table)/, "written as HTML");
    assert.deepEqual(readMarkdown(written), document, written);
  }
});

test("what the fallback cannot say as allowed HTML comes back preserved, byte for byte", () => {
  const documents: DocNode[] = [
    doc(paragraph([t("a"), footnoteRef("1")], 0, "center")),
    doc(paragraph([image("/abs/image.png", "a")], 1)),
    doc(paragraph([preservedInline('<span style="x">s</span>'), t("u", underline)])),
    doc(paragraph([t("bad link", link("/etc/passwd")), t(" u", underline)])),
  ];
  for (const document of documents) {
    const written = writeMarkdown(document);
    assert.deepEqual(readMarkdown(written), doc(preserved(written)), written);
    assert.equal(writeMarkdown(readMarkdown(written)), written);
  }
  assert.match(writeMarkdown(documents[3]!), /href="\/etc\/passwd"/, "the failing target is kept");
});

test("the DOM seam gives the same tree as the pure parser", () => {
  const html = '<p style="text-align: center">a &amp; <strong>b</strong><br><img src="x.png" alt="&lt;"></p>';
  const toDom = (nodes: ReturnType<typeof parseHtmlFragment>): DomLikeNode[] =>
    nodes.map((n) =>
      n.kind === "text"
        ? { nodeType: 3, nodeName: "#text", nodeValue: n.text, childNodes: [] }
        : { nodeType: 1, nodeName: n.name.toUpperCase(), nodeValue: null, childNodes: toDom(n.children), attributes: Object.entries(n.attrs).map(([name, value]) => ({ name, value })) },
    );
  const pure = parseHtmlFragment(html);
  assert.deepEqual(treeFromDom(toDom(pure)), pure);
  assert.deepEqual(readMarkdown(html, { parseHtml: (h) => treeFromDom(toDom(parseHtmlFragment(h))) }), readMarkdown(html));
});
