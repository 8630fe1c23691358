import assert from "node:assert/strict";
import { test } from "node:test";
import { cell, codeBlock, heading, highlightMark, image, paragraph, type DocNode } from "../../src/markdown/doc";
import { readMarkdown } from "../../src/markdown/reader";
import { writeMarkdown } from "../../src/markdown/writer";
import {
  bold, br, code, doc, footnoteRef, h, hr, italic, li, link, ol, p, preserved, preservedInline, quote, strike, t, task, tasks,
  ul, underline, wiki,
} from "./build";

const table = (...rows: DocNode[][]): DocNode => ({ type: "table", content: rows.map((content) => ({ type: "tableRow", content })) });

const cases: Array<[string, DocNode, string]> = [
  ["text escapes", doc(p(t("a*b_c[d]e~f`g\\h <i> & j"))), "a\\*b\\_c\\[d\\]e\\~f\\`g\\\\h &lt;i&gt; &amp; j"],
  ["marks are opened once across pieces", doc(p(t("a", bold), t("b", bold, italic), t("c", bold))), "**a*b*c**"],
  ["whitespace at a mark's end goes after the marker, at its start before it", doc(p(t("x"), t(" a ", bold), t("y"))), "x **a** y"],
  ["a whitespace-only stretch carries no marker", doc(p(t("a"), t(" ", strike), t("b"))), "a b"],
  ["strike, code, wiki link", doc(p(t("s", strike), t(" "), t("c*", code), t(" "), t("[[w_1]]", wiki))), "~~s~~ `c*` [[w_1]]"],
  ["inline code that needs longer fences", doc(p(t("a`b", code), t(" "), t(" x ", code), t(" "), t("`", code, bold))), "``a`b`` `  x  ` **`` ` ``**"],
  ["links: bare, angle brackets, titles", doc(p(t("a", link("rel/note.md")), t("b", link("my note.md")), t("c", link("a(b")), t("d", link("u", 'say "hi" \\')))), '[a](rel/note.md)[b](<my note.md>)[c](<a(b>)[d](u "say \\"hi\\" \\\\")'],
  ["a link destination keeps backslashes and reference-like text", doc(p(t("x", link("a\\*b&amp;c\\")))), "[x](a\\\\*b&amp;amp;c\\\\)"],
  ["images: source always in angle brackets", doc(p(image("a b&c.png", "alt [1]", 't "q"'))), '![alt \\[1\\]](<a b&amp;c.png> "t \\"q\\"")'],
  ["a bang before a link is escaped (mend)", doc(p(t("Wow!"), t("site", link("https://x.com")), t(" ok!"), footnoteRef("1"))), "Wow\\![site](https://x.com) ok\\![^1]"],
  ["block-start escapes on every paragraph line", doc(p(t("# a\n- b\n+ c\n> d\n==\n1986. e\n2) f\n| - |"))), "\\# a\n\\- b\n\\+ c\n&gt; d\n\\==\n1986\\. e\n2\\) f\n\\| - |"],
  ["leading blanks and tabs of paragraph lines become references (mend)", doc(p(t("    code?\n\tx"))), "&#32;&#32;&#32;&#32;code?\n&#9;x"],
  ["blanks before a hard break are kept as references", doc(p(t("a "), br, t("b"))), "a&#32;  \nb"],
  ["a list item's paragraph starting with a number is escaped too (mend)", doc(ul(li(p(t("1. x")))), ol(1, li(p(t("2) y"))))), "- 1\\. x\n\n1. 2\\) y"],
  ["headings, the closing-sequence escape, hard breaks as <br>", doc(h(2, t("a #")), h(3, t("##")), h(1, t("x"), br, t("y")), heading(4)), "## a \\#\n\n### \\##\n\n# x<br>y"],
  ["empty paragraphs: an empty block, then &nbsp;", doc(p(t("a")), paragraph(), paragraph(), paragraph(), p(t("b"))), "a\n\n\n\n&nbsp;\n\n&nbsp;\n\nb"],
  ["a paragraph holding only a no-break space", doc(p(t("a")), p(t("\u00a0"))), "a\n\n&nbsp;"],
  ["the body never ends with a line end", doc(p(t("a")), paragraph()), "a"],
  ["a second empty paragraph at the end is still written", doc(p(t("a")), paragraph(), paragraph()), "a\n\n\n\n&nbsp;"],
  ["whitespace and no-break spaces alone write nothing", doc(p(t(" \u00a0")), paragraph(), p(t("\u00a0"))), ""],
  ["block quotes", doc(quote(p(t("a\nb")), p(t("c")))), "> a\n> b\n>\n> c"],
  [
    "lists: markers, nesting, further blocks",
    doc(ul(li(p(t("a")), ul(li(p(t("b")))), p(t("c"))), li(p(t("d")))), ol(9, li(p(t("n")), codeBlock("x")), li(p(t("ten")))), tasks(task(true, p(t("t"))), task(false, paragraph()))),
    "- a\n  - b\n\n  c\n- d\n\n9. n\n   ```\n   x\n   ```\n10. ten\n\n- [x] t\n- [ ]",
  ],
  ["a first block that is not a paragraph stays inside the item", doc(ul(li(codeBlock("a\n\nb", "js")))), "- ```js\n  a\n\n  b\n  ```"],
  ["two lists of one kind in a row keep apart", doc(ul(li(p(t("a")))), ul(li(p(t("b")))), ul(li(p(t("c")))), ol(1, li(p(t("x")))), ol(2, li(p(t("y"))))), "- a\n\n* b\n\n- c\n\n1. x\n\n2) y"],
  ["blocks that would join the paragraph before them get a blank line", doc(ul(li(p(t("a")), hr, ol(3, li(p(t("b")))), preserved("<x-y>")))), "- a\n\n  ---\n\n  3. b\n\n  <x-y>"],
  ["code fences grow past the code's own", doc(codeBlock("```\nx", "md"), codeBlock("y", "a`b"), codeBlock("")), "````md\n```\nx\n````\n\n~~~a`b\ny\n~~~\n\n```\n\n```"],
  [
    "tables: widths, alignment, <br>, escaped pipes",
    doc(table([cell(true, [p(t("h"))]), cell(true, [p(t("센터"))], "center")], [cell(false, [p(t("a|b")), p(t("c"), br, t("d"))]), cell(false, [p(t("  x  y "))])])),
    "\n| h              | 센터  |\n| -------------- | :---: |\n| a\\|b<br>c<br>d | x y |",
  ],
  ["a table without header cells gets an empty header row", doc(table([cell(false, [p(t("a"))])])), "\n|     |\n| --- |\n| a   |"],
  ["preserved blocks and atoms are written as they stood", doc(preserved("<div>\n x\n</div>\n\n"), p(t("a "), preservedInline("<span>\n# b</span>"))), "<div>\n x\n</div>\n\na <span>\n# b</span>"],
  ["footnote definitions", doc({ type: "footnoteDefinition", attrs: { raw: "[^1]: a\n    b\n", label: "1", text: "a\n    b" } }), "[^1]: a\n    b"],
  ["a centred paragraph is HTML", doc(paragraph([t("가운데")], 0, "center")), '<p style="text-align: center">가운데</p>'],
  ["an indented heading is HTML", doc(heading(2, [t("h")], 3)), '<h2 style="margin-left: 6em">h</h2>'],
  ["underline makes the whole paragraph HTML", doc(p(t("a "), t("u", underline), t(" *b*", bold))), "<p>a <u>u</u><strong> *b*</strong></p>"],
  [
    "highlight, links, wiki links and soft line ends in the fallback",
    doc(p(t("h", highlightMark("#fef08a")), t("l", link("https://x.com", "T")), t("[[w]]", wiki), t("a\nb", { type: "superscript" }))),
    '<p><mark data-color="#fef08a" style="background-color: #fef08a; color: #20201e">h</mark><a target="_blank" rel="noopener noreferrer nofollow" href="https://x.com" title="T">l</a>[[w]]<sup>a<br>b</sup></p>',
  ],
  [
    "the fallback writes images, preserved atoms and footnote references through its stand-ins",
    doc(paragraph([image("a.png", "A"), image("/abs.png"), preservedInline('<span title="50%">s</span>'), footnoteRef("n")], 1)),
    '<p style="margin-left: 2em"><img src="a.png" alt="A"><span data-image-reference="" data-image-src="/abs.png"></span><span title="50%">s</span><sup class="footnote-reference" data-footnote-reference="n">n</sup></p>',
  ],
  [
    "a table with underlined text is one HTML table",
    doc(table([cell(true, [p(t("u", underline))]), cell(true, [p(t("x"))], "left")])),
    '<table style="min-width: 50px"><colgroup><col style="min-width: 25px"><col style="min-width: 25px"></colgroup><tbody><tr><th colspan="1" rowspan="1"><p><u>u</u></p></th><th colspan="1" rowspan="1" style="text-align: left"><p>x</p></th></tr></tbody></table>',
  ],
];

test("writing a document gives exact Markdown", async (t) => {
  for (const [name, document, expected] of cases) {
    await t.test(name, () => assert.equal(writeMarkdown(document), expected));
  }
});

test("the same document is always written the same way", () => {
  for (const [, document] of cases) assert.equal(writeMarkdown(structuredClone(document)), writeMarkdown(document));
});

test("documents that Markdown can hold read back unchanged", () => {
  const keep = cases.filter(([name]) => !/never ends|second empty|preserved blocks|footnote definitions|goes after the marker|alone write|no-break|whitespace-only|without header|fallback|<br>|stand-ins|one HTML table|underline|a table|escapes on every|before a hard break|empty paragraphs/.test(name));
  for (const [name, document] of keep) assert.deepEqual(readMarkdown(writeMarkdown(document)), document, name);
});

test("emphasis written in marks with attributes and bold code keep their meaning", () => {
  const document = doc(p(t("x", bold, code), t(" "), t("y", italic, strike)));
  assert.deepEqual(readMarkdown(writeMarkdown(document)), document);
});

test("the blank lines a table is written with do not come back as empty paragraphs", () => {
  const grid = table([cell(true, [p(t("h"))])], [cell(false, [p(t("c"))])]);
  const documents = [
    doc(grid, grid),
    doc(p(t("a")), grid, p(t("b"))),
    doc(paragraph(), grid, paragraph(), p(t("b"))),
    doc(ul(li(p(t("a")), grid)), quote(grid, grid)),
  ];
  for (const document of documents) assert.deepEqual(readMarkdown(writeMarkdown(document)), document, writeMarkdown(document));
});
