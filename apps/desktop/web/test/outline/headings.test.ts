import { test } from "node:test";
import assert from "node:assert/strict";
import { outlineHeadings, outlineIndent } from "../../src/outline/headings";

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
