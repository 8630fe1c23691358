import { test } from "node:test";
import assert from "node:assert/strict";
import { activeByLine, activeByTops, matchHeadings, normaliseHeading, outlineHeadings, outlineIndent } from "../../src/outline/headings";

test("front matter lines count toward heading lines", () => {
  const text = "---\ntitle: 메모\n---\n# 첫 제목\n\n## 둘째 ##\n";
  assert.deepEqual(outlineHeadings(text), [
    { title: "첫 제목", level: 1, line: 4 },
    { title: "둘째", level: 2, line: 6 },
  ]);
  assert.deepEqual(outlineHeadings("\ufeff---\r\na: 1\r\n---\r\n### 셋\r\n"), [{ title: "셋", level: 3, line: 4 }]);
});

test("fences hide headings until closed by a run as long of the same character", () => {
  const text = [
    "````md", // 1
    "# 안쪽", // 2
    "```", // 3: too short to close
    "# 아직 안쪽", // 4
    "````  ", // 5: closes
    "# 바깥", // 6
    "~~~", // 7
    "# 물결 안쪽", // 8
    "```", // 9: other character
    "~~~~", // 10: closes
    "   ```js", // 11
    "## 코드", // 12
    "```x", // 13: text after the run does not close
    "```", // 14
    "## 끝", // 15
  ].join("\n");
  assert.deepEqual(outlineHeadings(text), [
    { title: "바깥", level: 1, line: 6 },
    { title: "끝", level: 2, line: 15 },
  ]);
});

test("ATX and HTML headings, and what is not a heading", () => {
  const text = [
    "   ###### 여섯 #  ",
    "    # 코드 들여쓰기",
    "####### 일곱",
    "#붙음",
    "# C#",
    "제목\n===",
    ' <H2 class="x">A &amp;lt; <em>B</em> &quot;C&quot; &lt;D&gt;</h2> ',
    "<h3>열림</h4>",
    "#",
    "# ##",
  ].join("\n");
  assert.deepEqual(outlineHeadings(text), [
    { title: "여섯", level: 6, line: 1 },
    { title: "C#", level: 1, line: 5 },
    { title: 'A &lt; B "C" <D>', level: 2, line: 8 },
  ]);
  assert.deepEqual(outlineHeadings("본문만 있습니다.\n"), []);
});

test("levels below four are indented like four", () => {
  assert.deepEqual([1, 2, 4, 5, 6].map(outlineIndent), [8, 22, 50, 50, 50]);
});

test("rendered headings pair with entries by count, else by level and normalised text", () => {
  const entries = [
    { title: "[링크](a.md)와 **굵게**", level: 1, line: 1 },
    { title: "같은", level: 2, line: 3 },
    { title: "같은", level: 2, line: 5 },
    { title: "없는 제목", level: 3, line: 7 },
  ];
  const rendered = [
    { level: 1, text: "링크와  굵게" },
    { level: 3, text: "같은" },
    { level: 2, text: "같은" },
    { level: 2, text: "다른" },
    { level: 2, text: "같은" },
  ];
  assert.deepEqual(matchHeadings(entries, rendered), [0, 2, 4, -1]);
  assert.deepEqual(matchHeadings(entries.slice(0, 2), [{ level: 5, text: "x" }, { level: 6, text: "y" }]), [0, 1]);
  assert.equal(normaliseHeading("  \\*별\\* `코드` ![그림](x.png) <b>굵</b>  ~~취소~~ a_b "), "별 코드 그림 굵 취소 ab");
});

test("the active entry: last heading past the reading line, or last line at the cursor", () => {
  assert.equal(activeByTops([100, 179, 181], 100), 1);
  assert.equal(activeByTops([null, 180, 500], 100), 1);
  assert.equal(activeByTops([181], 100), null);
  const entries = [
    { title: "a", level: 1, line: 4 },
    { title: "b", level: 2, line: 10 },
  ];
  assert.deepEqual([1, 4, 9, 10, 99].map((line) => activeByLine(entries, line)), [null, 0, 0, 1, 1]);
});
