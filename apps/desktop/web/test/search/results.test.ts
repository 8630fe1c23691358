import { test } from "node:test";
import assert from "node:assert/strict";
import { badges, countText, modeToSend, resultRow, revealStep, searchNotice, searchView } from "../../src/search/results";
import type { SearchHit, SearchResponse } from "../../src/search/types";

function hit(matchKinds: string[], extra: Partial<SearchHit> = {}): SearchHit {
  return { documentId: "d", relativePath: "a/b.md", title: "b", evidence: [], matchKinds, sourceState: "verified", ...extra };
}

function response(extra: Partial<SearchResponse> = {}): SearchResponse {
  return {
    hits: [],
    requestedMode: "keyword",
    effectiveMode: "keyword",
    indexState: "ready",
    semanticState: "ready",
    semanticFallback: null,
    warnings: [],
    ...extra,
  };
}

test("the mode sent: keyword without the model, hybrid for auto with it", () => {
  assert.equal(modeToSend("semantic", false), "keyword");
  assert.equal(modeToSend("auto", false), "keyword");
  assert.equal(modeToSend("auto", true), "hybrid");
  assert.equal(modeToSend("semantic", true), "semantic");
  assert.equal(modeToSend("keyword", true), "keyword");
});

test("result rows: flags, badges and the reveal target", () => {
  const evidence = (segments: { text: string; matched: boolean }[], headingPath: string[] = []) => ({
    headingPath,
    lineStart: 12,
    lineEnd: 14,
    excerpt: "",
    segments,
  });
  const row = resultRow(
    hit(["phrase", "keyword"], {
      sourceState: "stale",
      evidence: [evidence([{ text: "앞 ", matched: false }, { text: " 형태소 ", matched: true }], ["장", " 절 "])],
    }),
  );
  assert.deepEqual(row.reveal, { line: 12, text: "형태소" });
  assert.deepEqual(badges(row), ["구문 일치", "변경됨"]);
  assert.equal(row.excerpt.length, 2);

  const byHeading = resultRow(hit(["semantic"], { sourceState: "unverified", evidence: [evidence([{ text: "x", matched: false }], ["장", " 절 "])] }));
  assert.deepEqual(byHeading.reveal, { line: 12, text: "절" });
  assert.deepEqual(badges(byHeading), ["비슷한 노트", "확인 안 됨"]);

  assert.deepEqual(resultRow(hit(["keyword"], { evidence: [evidence([])] })).reveal, { line: 12, text: null });
  assert.equal(resultRow(hit(["keyword"])).reveal, null);
  // Semantic among other kinds is a real match, not a "similar" one.
  assert.equal(resultRow(hit(["keyword", "semantic"])).similar, false);
});

test("count text", () => {
  const rows = (...kinds: string[][]) => kinds.map((k) => resultRow(hit(k)));
  const cases: [ReturnType<typeof rows>, "keyword" | "hybrid" | "semantic", string][] = [
    [rows(["semantic"], ["semantic"], ["semantic"]), "hybrid", "일치 0 · 유사 3"],
    [rows(["keyword"], ["semantic"]), "hybrid", "일치 1 · 유사 1"],
    [rows(["keyword"], ["exact", "semantic"]), "hybrid", "일치 2"],
    [rows(["semantic"], ["keyword", "semantic"]), "semantic", "유사 2"],
    [rows(), "keyword", "일치 0"],
  ];
  for (const [r, mode, text] of cases) assert.equal(countText(r, mode), text);
});

test("notice sentences come once each, in order, then the warnings", () => {
  const similar = [resultRow(hit(["semantic"])), resultRow(hit(["semantic"]))];
  assert.equal(
    searchNotice(response({ requestedMode: "hybrid", effectiveMode: "hybrid", semanticState: "pending", warnings: ["경고"] }), similar, true),
    "노트를 색인하는 중입니다. 결과가 일부일 수 있습니다. 일부 노트의 임베딩이 아직 준비 중입니다. 의미 검색 결과가 일부일 수 있습니다. " +
      "키워드 일치는 없습니다. 비슷한 노트를 제안하며, 관련 없는 내용이 포함될 수 있습니다. 경고",
  );
  assert.equal(
    searchNotice(response({ requestedMode: "hybrid", indexState: "stale" }), [], false),
    "아직 색인하지 않은 변경이 있어 결과가 일부일 수 있습니다. 의미 검색을 현재 사용할 수 없어 키워드로만 찾았습니다.",
  );
  assert.equal(searchNotice(response({ indexState: "reconciling" }), [], false), "노트를 색인하는 중입니다. 결과가 일부일 수 있습니다.");
  // A recorded fallback already explains itself among the warnings.
  assert.equal(searchNotice(response({ requestedMode: "semantic", semanticFallback: { reason: "x" } }), [], false), "");
  assert.equal(
    searchNotice(response({ requestedMode: "semantic", effectiveMode: "semantic" }), similar, false),
    "단어 일치 여부와 관계없이 뜻이 가까운 노트입니다.",
  );
  assert.equal(searchNotice(response(), [resultRow(hit(["keyword"]))], false), "");
});

test("a reveal waits for its note up to five seconds", () => {
  const target = { path: "a.md", line: 3, text: "x", chosenAt: 1_000 };
  assert.equal(revealStep(target, "a.md", 60_000), "apply");
  assert.equal(revealStep(target, "b.md", 6_000), "wait");
  assert.equal(revealStep(target, null, 6_001), "drop");
});

test("the results' status: pending, failed (no rows), then the count", () => {
  const semantic = [hit(["semantic"]), hit(["semantic"]), hit(["semantic"])];
  assert.deepEqual(
    [searchView({ query: "q", response: null, error: null }, false)].map((v) => [v.pending, v.status]),
    [[true, "검색 중"]],
  );
  const failed = searchView({ query: "q", response: response({ hits: semantic }), error: "검색 실패 이유" }, false);
  assert.deepEqual([failed.status, failed.rows.length, failed.error], ["검색 실패", 0, "검색 실패 이유"]);
  const hybrid = searchView({ query: "q", response: response({ hits: semantic, requestedMode: "hybrid", effectiveMode: "hybrid" }), error: null }, false);
  assert.equal(hybrid.status, "일치 0 · 유사 3");
  assert.match(hybrid.notice, /^키워드 일치는 없습니다\./);
});
