// The page the search benchmark drives: the results list and the readiness summaries alone.
import { FluentProvider, webLightTheme } from "@fluentui/react-components";
import { flushSync } from "react-dom";
import { createRoot, type Root } from "react-dom/client";
import { embeddingSummary, keywordSummary, readiness, type SemanticInputs } from "../src/search/readiness";
import { searchView } from "../src/search/results";
import { SearchResults } from "../src/search/SearchPanel";
import type { SearchHit, SearchResponse } from "../src/search/types";

function hits(count: number): SearchHit[] {
  return Array.from({ length: count }, (_, i) => ({
    documentId: `d${i}`,
    relativePath: `프로젝트/회의록/2025-03-${String(i).padStart(2, "0")} 형태소 분석 회의.md`,
    title: `회의 ${i}`,
    evidence: [
      {
        headingPath: ["회의록", "결정 사항"],
        lineStart: 10 + i,
        lineEnd: 14 + i,
        excerpt: "",
        segments: [
          { text: "지난주 논의에 이어 ", matched: false },
          { text: "형태소", matched: true },
          { text: " 분석기의 사전 갱신 주기와 색인 재구성 비용을 비교했다. 결론은 ", matched: false },
          { text: "형태소", matched: true },
          { text: " 사전을 월 1회 갱신하는 것이다.", matched: false },
        ],
      },
    ],
    matchKinds: i % 3 === 0 ? ["semantic"] : ["phrase", "keyword"],
    sourceState: i % 7 === 0 ? "stale" : "verified",
  }));
}

let root: Root | null = null;
const container = document.getElementById("app")!;

function renderHits(count: number): number {
  root?.unmount();
  root = createRoot(container);
  const response: SearchResponse = {
    hits: hits(count),
    requestedMode: "hybrid",
    effectiveMode: "hybrid",
    indexState: "ready",
    semanticState: "ready",
    semanticFallback: null,
    warnings: [],
  };
  const start = performance.now();
  flushSync(() =>
    root!.render(
      <FluentProvider theme={webLightTheme}>
        <SearchResults view={searchView({ query: "형태소", response, error: null }, false)} onBack={() => {}} onSelect={() => {}} />
      </FluentProvider>,
    ),
  );
  return performance.now() - start;
}

function summaries(rounds: number): number {
  const overview = {
    markdownFiles: 10_000,
    status: {
      indexedDocuments: 9_990,
      skipped: Array.from({ length: 10 }, (_, i) => ({ path: `큰 파일 ${i}.md`, reason: "TOO_LARGE" })),
      keywordState: "ready",
      lastReconciledAt: Date.now(),
    },
  };
  const semantic: SemanticInputs = {
    model: { installed: true },
    install: null,
    installError: null,
    index: { counts: { done: 40_000, total: 52_000 }, embeddedAt: Date.now(), running: true, paused: false, checking: false, error: null, statusError: null, notice: null },
    hasVault: true,
    indexing: false,
  };
  let sink = 0;
  const start = performance.now();
  for (let i = 0; i < rounds; i++) {
    const job = i % 2 === 0 ? { phase: "indexing", checked: i, total: rounds } : null;
    const keyword = keywordSummary(overview, job, null);
    const embedding = embeddingSummary(semantic);
    sink += readiness(keyword, embedding).label.length;
  }
  const per = (performance.now() - start) / rounds;
  return sink > 0 ? per : Number.NaN;
}

(window as any).searchBench = { renderHits, summaries };
