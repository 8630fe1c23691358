import assert from "node:assert/strict";
import { test } from "node:test";
import type { DocNode } from "../../src/markdown/doc";
import { fixEmphasis, stretchHtml } from "../../src/markdown/emphasis";
import { codeSpan } from "../../src/markdown/inlineCode";
import { readMarkdown } from "../../src/markdown/reader";
import { writeMarkdown } from "../../src/markdown/writer";
import { bold, br, code, doc, italic, link, p, strike, t } from "./build";

const cases: Array<[string, DocNode[], string, DocNode[]?]> = [
  ["a closing marker between '.' and a Hangul letter", [t("굵게.", bold), t("다음")], "<strong>굵게.</strong>다음"],
  ["an opening marker between a Hangul letter and '('", [t("앞"), t("(괄호)", italic), t("뒤")], "앞<em>(괄호)</em>뒤"],
  ["a bold word between blanks stays Markdown", [t("앞 "), t("굵게", bold), t(" 뒤")], "앞 **굵게** 뒤"],
  ["intraword bold of Hangul letters stays Markdown", [t("한"), t("글", bold), t("날")], "한**글**날"],
  ["bold closing right where italic opens", [t("x", bold), t("y", italic)], "<strong>x</strong><em>y</em>"],
  ["a failing run takes along the run it overlaps", [t("a "), t("b", bold), t("c.", bold, italic), t("다", italic)], "a <strong>b<em>c.</em></strong><em>다</em>"],
  ["blanks at a converted stretch's edges stay outside as plain text", [t("가"), t(" 말.", bold), t("다")], "가 <strong>말.</strong>다", [t("가 "), t("말.", bold), t("다")]],
];

test("the emphasis fixer writes markers that would not hold as HTML", async (t) => {
  for (const [name, content, expected, readBack = content] of cases) {
    await t.test(name, () => {
      const written = writeMarkdown(doc(p(...content)));
      assert.equal(written, expected);
      assert.deepEqual(readMarkdown(written), doc(p(...readBack)), "reads back as the same marks");
    });
  }
});

test("a stretch becomes inline HTML with its text as character references", () => {
  assert.equal(
    stretchHtml([t("[x]*", link("a&b", 'q"'), bold), t("~s~.", bold, strike), br]),
    '<strong><a href="a&#38;b" title="q&#34;">&#91;x&#93;&#42;</a><del>&#126;s&#126;.</del></strong><br>',
  );
  assert.equal(stretchHtml([t("c", code, bold)]), null, "code may not be combined");
  assert.equal(stretchHtml([t("a\nb", bold)]), null, "no line ends");
  assert.equal(stretchHtml([t("u", { type: "underline" })]), null, "only Markdown's marks");
  assert.equal(stretchHtml([t("x", link("/abs"))]), null, "a link the allowlist would refuse");
  const content = [t("굵게.", bold, link("/abs")), t("다음")];
  assert.deepEqual(fixEmphasis(content), content, "an impossible stretch stays as it is");
});

test("the document itself is not changed", () => {
  const content = [t("굵게.", bold), t("다음")];
  const before = structuredClone(content);
  fixEmphasis(content);
  assert.deepEqual(content, before);
});

test("inline code spans", () => {
  const cases: Array<[string, string]> = [
    ["plain", "`plain`"],
    ["a`b", "``a`b``"],
    ["``x", "``` ``x ```"],
    [" a ", "`  a  `"],
    [" a", "` a`"],
    ["  ", "`  `"],
    ["`", "`` ` ``"],
  ];
  for (const [value, span] of cases) {
    assert.equal(codeSpan(value), span, value);
    assert.deepEqual(readMarkdown(writeMarkdown(doc(p(t(value, code))))), doc(p(t(value, code))), value);
  }
});
