import { test } from "node:test";
import assert from "node:assert/strict";
import {
  embeddingSummary,
  keywordSummary,
  readiness,
  readinessTime,
  shownJob,
  skipReasonText,
  type SemanticInputs,
} from "../../src/search/readiness";
import type { IndexOverview } from "../../src/search/types";

function overview(extra: Partial<IndexOverview["status"]> = {}, files = 1234): IndexOverview {
  return { markdownFiles: files, status: { indexedDocuments: 1200, skipped: [], keywordState: "ready", ...extra } };
}

test("times: today as the clock only, other days with the date", () => {
  const now = new Date(2025, 2, 2, 23, 59).getTime();
  assert.equal(readinessTime(new Date(2025, 2, 2, 0, 5).getTime(), now), "오늘 00:05");
  assert.equal(readinessTime(new Date(2025, 2, 1, 23, 59).getTime(), now), "2025-03-01 23:59");
});

test("a routine pass is shown after 400 ms, a rebuild at once", () => {
  const progress = { phase: "indexing", checked: 1, total: 2 };
  assert.equal(shownJob({ progress, rebuild: false, startedAt: 1_000 }, 1_399), null);
  assert.equal(shownJob({ progress, rebuild: false, startedAt: 1_000 }, 1_400), progress);
  assert.equal(shownJob({ progress, rebuild: true, startedAt: 1_000 }, 1_000), progress);
  assert.equal(shownJob(null, 5_000), null);
});

test("keyword summary rules, first match wins", () => {
  assert.equal(keywordSummary(null, null, null), null);

  const scanning = keywordSummary(overview(), { phase: "scanning", checked: 0, total: 0 }, "실패")!;
  assert.deepEqual([scanning.tone, scanning.chip, scanning.label, scanning.files], ["busy", "색인 중", "폴더 확인 중…", "확인 중…"]);

  const indexing = keywordSummary(overview(), { phase: "indexing", checked: 1001, total: 3000 }, null)!;
  assert.deepEqual(
    [indexing.label, indexing.percent, indexing.files, indexing.indexed, indexing.remaining],
    ["색인 중 1,001 / 3,000", "33%", "3,000", "1,001", "남은 노트 1,999개"],
  );
  assert.equal(keywordSummary(null, { phase: "indexing", checked: 0, total: 0 }, null)!.progress, 1);
  assert.equal(keywordSummary(null, { phase: "indexing", checked: 5, total: 3 }, null)!.progress, 1);

  const failed = keywordSummary(overview(), null, "디스크 오류")!;
  assert.deepEqual([failed.tone, failed.chip, failed.label, failed.error], ["failed", "색인 멈춤", "색인 멈춤 1,200 / 1,234", "디스크 오류"]);
  assert.equal(keywordSummary(null, null, "x")!.label, "색인 멈춤");
  assert.equal(keywordSummary(null, null, "x")!.files, "—");

  const skipped = keywordSummary(overview({ skipped: [{ path: "a.md", reason: "TOO_LARGE" }, { path: "", reason: "WHATEVER" }] }), null, null)!;
  assert.deepEqual([skipped.tone, skipped.chip, skipped.label], ["attention", "일부 건너뜀", "색인 1,200 / 1,234 · 2개 건너뜀"]);
  assert.deepEqual(skipped.skipped, [
    { path: "a.md", reason: "색인 파일 크기 한도 초과 (최대 10 MiB)" },
    { path: "일부 항목", reason: "읽지 못함" },
  ]);

  const ready = keywordSummary(overview({ lastReconciledAt: new Date(2024, 0, 5, 7, 3).getTime() }), null, null)!;
  assert.deepEqual([ready.tone, ready.chip, ready.label, ready.lastTime], ["ready", "준비 완료", "색인 1,200 / 1,234", "2024-01-05 07:03"]);
  const partial = keywordSummary(overview({ keywordState: "stale" }), null, null)!;
  assert.deepEqual([partial.tone, partial.chip], ["attention", "일부 준비됨"]);
});

test("only five skipped entries are listed, all are counted", () => {
  const many = Array.from({ length: 7 }, (_, i) => ({ path: `${i}.md`, reason: "BUSY" }));
  const summary = keywordSummary(overview({ skipped: many }), null, null)!;
  assert.equal(summary.skipped.length, 5);
  assert.equal(summary.skippedCount, 7);
  assert.deepEqual(
    ["TOO_MANY_ENTRIES", "INVALID_ENCODING", "CHANGED", "TOO_DEEP", "TOO_MANY_FILES", "toString"].map(skipReasonText),
    ["한 폴더의 항목이 너무 많음", "글자 형식을 읽을 수 없음", "편집 중이라 다음에 다시 확인", "폴더가 너무 깊음", "파일이 너무 많음", "읽지 못함"],
  );
});

function semantic(extra: Partial<SemanticInputs> = {}, index: Partial<SemanticInputs["index"]> = {}): SemanticInputs {
  return {
    model: { installed: true },
    install: null,
    installError: null,
    hasVault: true,
    indexing: false,
    ...extra,
    index: { counts: null, embeddedAt: null, running: false, paused: false, checking: false, error: null, statusError: null, notice: null, ...index },
  };
}

test("embedding summary rules in order", () => {
  const cases: [SemanticInputs, string, string, string][] = [
    [semantic({ install: { done: 1, total: 3 }, installError: "x" }), "busy", "모델 다운로드 33%", "임베딩 모델 다운로드 33%"],
    [semantic({ install: { done: 0, total: 0 } }), "busy", "모델 다운로드", "임베딩 모델 다운로드"],
    [semantic({ model: null }), "idle", "모델 확인 중", "임베딩 모델 확인 중"],
    [semantic({ model: { installed: false }, installError: "망" }), "failed", "모델 다운로드 실패", "임베딩 모델 오류"],
    [semantic({ model: { installed: false } }), "idle", "모델 미설치", "임베딩 모델 미설치"],
    [semantic({ hasVault: false }, { running: true }), "idle", "폴더를 열어 주세요", "임베딩 대상 없음"],
    [semantic({}, { running: true, counts: { done: 1, total: 4 }, error: "e" }), "busy", "임베딩 중", "임베딩 25%"],
    [semantic({}, { running: true, paused: true }), "busy", "중지 중", "임베딩 준비 중"],
    [semantic({}, { paused: true, error: "e" }), "attention", "일시 중지", "임베딩 일시 중지"],
    [semantic({}, { error: "e", statusError: "s" }), "failed", "임베딩 멈춤", "임베딩 멈춤"],
    [semantic({ indexing: true }, { statusError: "s" }), "failed", "상태 확인 실패", "임베딩 확인 실패"],
    [semantic({ indexing: true }, { checking: true }), "busy", "키워드 색인 대기", "임베딩 대기"],
    [semantic({}, { checking: true, notice: "n" }), "idle", "상태 확인 중", "임베딩 확인 중"],
    [semantic({}, { checking: true, notice: "n", counts: { done: 1, total: 1 } }), "attention", "재실행 필요", "임베딩 재실행 필요"],
    [semantic({}, { counts: { done: 0, total: 0 } }), "idle", "대상 없음", "임베딩 대상 없음"],
    [semantic({}, { counts: { done: 9, total: 9 } }), "ready", "준비 완료", "임베딩 완료"],
    [semantic({}, { counts: { done: 2, total: 3 } }), "attention", "일부 준비됨", "임베딩 대기 66%"],
    [semantic(), "idle", "상태 확인 필요", "임베딩 확인 필요"],
  ];
  for (const [input, tone, status, label] of cases) {
    const s = embeddingSummary(input);
    assert.deepEqual([s.tone, s.status, s.label], [tone, status, label], JSON.stringify(input));
  }
});

test("embedding counts and hints", () => {
  const withCounts = embeddingSummary(semantic({}, { counts: { done: 12_000, total: 11_000 }, embeddedAt: new Date(2024, 4, 6, 8, 9).getTime() }));
  assert.deepEqual(withCounts.counts, { done: "12,000", total: "11,000", remaining: "0" });
  assert.equal(withCounts.lastTime, "2024-05-06 08:09");
  // Counts of a model that is not installed are not shown.
  assert.equal(embeddingSummary(semantic({ model: { installed: false } }, { counts: { done: 1, total: 2 } })).counts, null);
  assert.deepEqual(
    [semantic(), semantic({ model: null, install: { done: 1, total: 2 } }), semantic({ model: { installed: false } }), semantic({ model: null })].map(
      (i) => embeddingSummary(i).hint,
    ),
    ["문서 조각 수를 확인하고 있습니다.", "모델을 내려받고 있습니다.", "모델을 설치하면 의미 검색을 사용할 수 있습니다.", "모델 설치 상태를 확인하고 있습니다."],
  );
});

test("overall tone and label", () => {
  const ready = embeddingSummary(semantic({}, { counts: { done: 3, total: 3 } }));
  const idle = embeddingSummary(semantic({ model: { installed: false } }));
  const busy = embeddingSummary(semantic({ indexing: true }));
  const failed = embeddingSummary(semantic({}, { error: "e" }));
  const skipped = keywordSummary(overview({ skipped: [{ path: "a", reason: "BUSY" }, { path: "b", reason: "BUSY" }] }), null, null);
  const indexing = keywordSummary(overview(), { phase: "indexing", checked: 1, total: 4 }, null);
  const done = keywordSummary(overview(), null, null);

  assert.deepEqual(readiness(skipped, failed), { tone: "failed", label: "색인 1,200 / 1,234 · 2개 건너뜀 · 임베딩 멈춤" });
  assert.deepEqual(readiness(skipped, busy).tone, "attention");
  assert.deepEqual(readiness(indexing, ready), { tone: "busy", label: "색인 중 1 / 4 (25%) · 임베딩 완료" });
  assert.deepEqual(readiness(done, busy).tone, "busy");
  assert.deepEqual(readiness(done, idle), { tone: "ready", label: "색인 1,200 / 1,234 · 임베딩 모델 미설치" });
  assert.deepEqual(readiness(null, idle), { tone: "ready", label: "임베딩 모델 미설치" });
});
