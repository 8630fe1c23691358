// Generated Korean notes with the usual mix of blocks and marks.

const words = ["검색", "색인", "형태소", "분석기", "문서", "메모", "링크", "표", "정리", "회의", "결정", "다음", "작업", "품질", "속도"];

function sentence(seed: number, length: number): string {
  const out: string[] = [];
  for (let i = 0; i < length; i++) out.push(words[(seed * 7 + i * 13) % words.length]!);
  return out.join(" ");
}

/** A note of about `bytes` UTF-8 bytes with the usual mix of blocks and marks. */
export function koreanNote(bytes: number): string {
  const parts: string[] = [];
  let size = 0;
  for (let n = 0; size < bytes; n++) {
    const section = [
      `## ${sentence(n, 3)} ${n}`,
      `${sentence(n, 12)} **${sentence(n + 1, 2)}** 그리고 *${sentence(n + 2, 2)}*, [${sentence(n + 3, 1)}](notes/${n}.md) ${sentence(n + 4, 8)}.`,
      `- ${sentence(n + 5, 5)}\n- [[${sentence(n + 6, 2)}]] ${sentence(n + 7, 3)}\n  - \`code ${n}\` ${sentence(n + 8, 2)}`,
      `| 항목 | 내용 |\n| --- | --- |\n| ${sentence(n, 2)} | ${sentence(n + 9, 4)} |`,
      "```ts\nconst value = " + n + ";\n```",
      `> ${sentence(n + 10, 10)}\n> ${sentence(n + 11, 6)}`,
    ].join("\n\n");
    parts.push(section);
    size += Buffer.byteLength(section, "utf8") + 2;
  }
  return parts.join("\n\n");
}

