// What the search panel derives from an answer: result rows, the count text, the notice.
import type { SearchMode } from "../api/commands";
import type { ExcerptSegment, SearchHit, SearchResponse } from "./types";

export type InterfaceMode = "auto" | "keyword" | "semantic";

export const interfaceModes: readonly { mode: InterfaceMode; label: string }[] = [
  { mode: "auto", label: "통합" },
  { mode: "keyword", label: "키워드" },
  { mode: "semantic", label: "의미" },
];

/** Without the embedding model only keyword search can answer, whatever was chosen. */
export function modeToSend(mode: InterfaceMode, modelInstalled: boolean): SearchMode {
  if (!modelInstalled) return "keyword";
  return mode === "auto" ? "hybrid" : mode;
}

export interface RevealData {
  line: number;
  text: string | null;
}

export interface ResultRow {
  documentId: string;
  path: string;
  excerpt: ExcerptSegment[];
  changed: boolean;
  unverified: boolean;
  similar: boolean;
  phrase: boolean;
  reveal: RevealData | null;
}

export function resultRow(hit: SearchHit): ResultRow {
  const evidence = hit.evidence[0];
  let reveal: RevealData | null = null;
  if (evidence) {
    // An empty text would open the find panel with nothing to find, so it counts as absent.
    const matched = evidence.segments.find((s) => s.matched)?.text.trim() ?? "";
    const heading = evidence.headingPath.at(-1)?.trim() ?? "";
    reveal = { line: evidence.lineStart, text: matched || heading || null };
  }
  return {
    documentId: hit.documentId,
    path: hit.relativePath,
    excerpt: evidence?.segments ?? [],
    changed: hit.sourceState === "stale",
    unverified: hit.sourceState === "unverified",
    similar: hit.matchKinds.length === 1 && hit.matchKinds[0] === "semantic",
    phrase: hit.matchKinds.includes("phrase"),
    reveal,
  };
}

export function badges(row: ResultRow): string[] {
  const out: string[] = [];
  if (row.phrase) out.push("구문 일치");
  if (row.similar) out.push("비슷한 노트");
  if (row.changed) out.push("변경됨");
  if (row.unverified) out.push("확인 안 됨");
  return out;
}

export function fileName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function countText(rows: readonly ResultRow[], effectiveMode: SearchMode): string {
  if (effectiveMode === "semantic") return `유사 ${rows.length}`;
  const similar = rows.filter((r) => r.similar).length;
  const text = `일치 ${rows.length - similar}`;
  return similar > 0 ? `${text} · 유사 ${similar}` : text;
}

export function searchNotice(response: SearchResponse, rows: readonly ResultRow[], reconcileRunning: boolean): string {
  const sentences: string[] = [];
  if (reconcileRunning || response.indexState === "reconciling") {
    sentences.push("노트를 색인하는 중입니다. 결과가 일부일 수 있습니다.");
  } else if (response.indexState !== "ready") {
    sentences.push("아직 색인하지 않은 변경이 있어 결과가 일부일 수 있습니다.");
  }
  const fallback = response.semanticFallback !== null && response.semanticFallback !== undefined;
  if (response.requestedMode !== "keyword" && response.effectiveMode === "keyword" && !fallback) {
    sentences.push("의미 검색을 현재 사용할 수 없어 키워드로만 찾았습니다.");
  } else if (response.effectiveMode !== "keyword" && response.semanticState === "pending") {
    sentences.push("일부 노트의 임베딩이 아직 준비 중입니다. 의미 검색 결과가 일부일 수 있습니다.");
  }
  if (response.effectiveMode === "semantic") {
    sentences.push("단어 일치 여부와 관계없이 뜻이 가까운 노트입니다.");
  } else if (rows.length > 0 && rows.every((r) => r.similar)) {
    sentences.push("키워드 일치는 없습니다. 비슷한 노트를 제안하며, 관련 없는 내용이 포함될 수 있습니다.");
  }
  sentences.push(...response.warnings);
  return sentences.join(" ");
}

export interface RevealTarget {
  path: string;
  line: number;
  text: string | null;
  chosenAt: number;
}

export const revealPatienceMs = 5_000;

/**
 * What to do with a remembered reveal once the open note changes: use it on its own note,
 * keep waiting for a slow open, or drop it when the note never came in time.
 */
export function revealStep(target: RevealTarget, openPath: string | null, now: number): "apply" | "wait" | "drop" {
  if (openPath === target.path) return "apply";
  return now - target.chosenAt > revealPatienceMs ? "drop" : "wait";
}

/** What the results list shows for the current search. */
export interface SearchView {
  query: string;
  pending: boolean;
  error: string | null;
  rows: ResultRow[];
  notice: string;
  /** "검색 중", "검색 실패" or the count text. */
  status: string;
}

export function searchView(
  search: { query: string; response: SearchResponse | null; error: string | null },
  reconcileRunning: boolean,
): SearchView {
  const { query, response, error } = search;
  if (error !== null) return { query, pending: false, error, rows: [], notice: "", status: "검색 실패" };
  if (!response) return { query, pending: true, error: null, rows: [], notice: "", status: "검색 중" };
  const rows = response.hits.map(resultRow);
  return {
    query,
    pending: false,
    error: null,
    rows,
    notice: searchNotice(response, rows, reconcileRunning),
    status: countText(rows, response.effectiveMode),
  };
}
