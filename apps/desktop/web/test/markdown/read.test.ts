import assert from "node:assert/strict";
import { test } from "node:test";
import { cell, codeBlock, highlightMark, image, paragraph, type DocNode } from "../../src/markdown/doc";
import { readMarkdown } from "../../src/markdown/reader";
import {
  assertSchema, bold, br, code, doc, footnoteRef, h, hr, italic, li, link, ol, p, preserved, preservedInline,
  quote, strike, t, task, tasks, ul, underline, wiki,
} from "./build";

const cases: Array<[string, string, DocNode]> = [
  ["character references decode; unknown ones stay as typed", "&amp; &#128; &#x1F600; &copy; &bogus;", doc(p(t("& € 😀 © &bogus;")))],
  ["a lone tilde is text, a pair strikes", "a ~b~ c ~~d~~", doc(p(t("a ~b~ c "), t("d", strike)))],
  ["++ and == are not marks", "++u++ ==h==", doc(p(t("++u++ ==h==")))],
  ["a wiki link keeps its brackets and its text as written", "see [[노트 *a*]] and [[a]][[b]]", doc(p(t("see "), t("[[노트 *a*]]", wiki), t(" and "), t("[[a]][[b]]", wiki)))],
  ["[[ with a bracket inside is not a wiki link", "[[a[b]]", doc(p(t("[[a[b]]")))],
  ["a footnote reference", "text[^note 1].", doc(p(t("text"), footnoteRef("note 1"), t(".")))],
  [
    "a footnote definition runs over indented and blank lines and ends a paragraph",
    "para\n[^1]: first\n\n    second\n\nafter",
    doc(p(t("para")), { type: "footnoteDefinition", attrs: { raw: "[^1]: first\n\n    second\n", label: "1", text: "first\n\n    second" } }, p(t("after"))),
  ],
  [
    "a table with alignment, an escaped pipe and a ragged row padded",
    "| a | b |\n|:--|--:|\n| 1 \\| 2 | x<br>y |\n| only |",
    doc({
      type: "table",
      content: [
        { type: "tableRow", content: [cell(true, [p(t("a"))], "left"), cell(true, [p(t("b"))], "right")] },
        { type: "tableRow", content: [cell(false, [p(t("1 | 2"))], "left"), cell(false, [p(t("x"), br, t("y"))], "right")] },
        { type: "tableRow", content: [cell(false, [p(t("only"))], "left"), cell(false, [paragraph()], "right")] },
      ],
    }),
  ],
  ["a delimiter row needs a pipe", "a | b\n---", doc(h(2, t("a | b")))],
  ["a table may interrupt a paragraph only with matching cell counts", "para\n| a | b |\n| - |", doc(p(t("para\n| a | b |\n| - |")))],
  [
    "task items need a bullet and a box; mixed lists split by kind",
    "- [ ] a\n- [x] b\n- c\n* [X] d\n\n1. [ ] e",
    doc(tasks(task(false, p(t("a"))), task(true, p(t("b")))), ul(li(p(t("c")))), tasks(task(true, p(t("d")))), ol(1, li(p(t("[ ] e"))))),
  ],
  ["an ordered list keeps its first number", "7) a\n8) b", doc(ol(7, li(p(t("a"))), li(p(t("b")))))],
  ["fenced and indented code; the info string is the language", "```ts x\nconst a;\n```\n\n    indented\n", doc(codeBlock("const a;", "ts x"), codeBlock("indented"))],
  [
    "an image decodes the four references; a lone image stays inline",
    '![a &lt;b&gt; \\]](<x&amp;y.png> "t &quot;q&quot;")',
    doc(p(image("x&y.png", "a <b> ]", 't "q"'))),
  ],
  ["blank lines beyond the separator make empty paragraphs, two lines each", "a\n\n\n\nb\n\n\nc", doc(p(t("a")), paragraph(), p(t("b")), p(t("c")))],
  ["blank lines at the start count too", "\n\na", doc(paragraph(), p(t("a")))],
  ["&nbsp; alone is a paragraph holding a no-break space", "a\n\n&nbsp;", doc(p(t("a")), p(t("\u00a0")))],
  ["a single line end stays in the text; two blanks or a backslash break", "a\nb  \nc\\\nd", doc(p(t("a\nb"), br, t("c"), br, t("d")))],
  [
    "reference links resolve; their definitions are kept together as one preserved block",
    "[x][r] [y]\n\n[r]: /u 'T'\n[y]: <a b>",
    doc(p(t("x", link("/u", "T")), t(" "), t("y", link("a b"))), preserved("[r]: /u 'T'\n[y]: <a b>")),
  ],
  ["link destinations keep their characters", "[한](노트/한 글.md) [e](<a b>)", doc(p(t("[한](노트/한 글.md) "), t("e", link("a b"))))],
  ["javascript: links stay text", "[x](javascript:alert(1))", doc(p(t("[x](javascript:alert(1))")))],
  ["emphasis with underscores and marks inside links", "_a_ __b__ [**c** `d`](u)", doc(p(t("a", italic), t(" "), t("b", bold), t(" "), t("c", link("u"), bold), t(" ", link("u")), t("d", link("u"), code)))],
  ["setext headings and * bullets", "T\n===\n\n* x", doc(h(1, t("T")), ul(li(p(t("x")))))],
  ["allowed inline HTML becomes marks and nodes", 'a <u>b</u> <b>c</b><br><img src="i.png" alt="A">', doc(p(t("a "), t("b", underline), t(" "), t("c", bold), br, image("i.png", "A")))],
  ["highlight colours are normalised", '<mark data-color="#FED">x</mark><mark style="background-color: rgb(254, 215, 170)">y</mark>', doc(p(t("x", highlightMark("#ffeedd")), t("y", highlightMark("#fed7aa"))))],
  ["an unclosed allowed tag runs to the end of the paragraph", "<u>a *b*", doc(p(t("a ", underline), t("b", underline, italic)))],
  ["a stray closing tag is kept", "a</u>b", doc(p(t("a"), preservedInline("</u>"), t("b")))],
  [
    "other inline HTML, comments and processing instructions are kept verbatim",
    'a <span style="x">**s**</span> <!-- c --> <?p ?> <img src="data:image/png;base64,AA">',
    doc(p(t("a "), preservedInline('<span style="x">**s**</span>'), t(" "), preservedInline("<!-- c -->"), t(" "), preservedInline("<?p ?>"), t(" "), preservedInline('<img src="data:image/png;base64,AA">'))),
  ],
  [
    "allowed HTML blocks become structure",
    '<p style="margin-left: 4em; text-align: center">a <em>b</em></p>\n<ul>\n  <li>x</li>\n</ul>',
    doc(paragraph([t("a "), t("b", italic)], 2, "center"), ul(li(p(t("x"))))),
  ],
  [
    "an HTML table becomes a table; rows are padded",
    "<table><tbody><tr><th>h</th><th>i</th></tr><tr><td><p>c</p></td></tr></tbody></table>",
    doc({
      type: "table",
      content: [
        { type: "tableRow", content: [cell(true, [p(t("h"))]), cell(true, [p(t("i"))])] },
        { type: "tableRow", content: [cell(false, [p(t("c"))]), cell(false, [])] },
      ],
    }),
  ],
  ["pre and code with a language", '<pre><code class="language-js">let a;\n</code></pre>', doc(codeBlock("let a;\n", "js"))],
  ["a blockquote holds blocks", "> a\n>\n>\n>\n> - b", doc(quote(p(t("a")), paragraph(), ul(li(p(t("b"))))))],
  ["a thematic break", "a\n\n***", doc(p(t("a")), hr)],
  ...(
    [
      ["other HTML blocks", "<div>\nhi\n</div>"],
      ["a comment block", "<!-- note -->"],
      ["a link that fails the target test", '<p><a href="/abs">x</a></p>'],
      ["a margin that is not allowed", '<p style="margin-left: 18em">x</p>'],
      ["an img with a data URI", '<p><img src="data:image/png;base64,AAA"></p>'],
      ["unbalanced HTML", "<p>a</p>\n<p>b"],
      ["a closing tag alone", "</p>"],
    ] as const
  ).map(([name, raw]): [string, string, DocNode] => [`${name} stay preserved`, raw, doc(preserved(raw))]),
];

test("reading Markdown gives the editor's document", async (t) => {
  for (const [name, markdown, expected] of cases) {
    await t.test(name, () => {
      const read = readMarkdown(markdown);
      assert.deepEqual(read, expected);
      assertSchema(read);
    });
  }
});

test("an empty body is one empty paragraph", () => {
  assert.deepEqual(readMarkdown(""), doc(paragraph()));
});

test("the HTML parser can be replaced, as the editor does with DOMParser", () => {
  let asked = "";
  const read = readMarkdown("<p>x</p>", {
    parseHtml: (html) => {
      asked = html;
      return [{ kind: "element", name: "h2", attrs: {}, children: [{ kind: "text", text: "from the seam" }] }];
    },
  });
  assert.equal(asked, "<p>x</p>");
  assert.deepEqual(read, doc(h(2, t("from the seam"))));
});
