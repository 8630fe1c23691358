// The search readiness summaries: keyword index and embeddings, each as one tone and its texts.
import type { IndexOverview, ReconcileProgress } from "./types";

export type Tone = "busy" | "failed" | "attention" | "ready" | "idle";

const grouping = new Intl.NumberFormat("ko-KR");
const n = (value: number) => grouping.format(value);
const two = (value: number) => String(value).padStart(2, "0");

/** "오늘 09:05" on the current local day, else "2025-03-02 09:05". */
export function readinessTime(at: number, now: number = Date.now()): string {
  const d = new Date(at);
  const today = new Date(now);
  const time = `${two(d.getHours())}:${two(d.getMinutes())}`;
  if (d.getFullYear() === today.getFullYear() && d.getMonth() === today.getMonth() && d.getDate() === today.getDate()) {
    return `오늘 ${time}`;
  }
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${time}`;
}

const skipReasons: Record<string, string> = {
  TOO_LARGE: "색인 파일 크기 한도 초과 (최대 10 MiB)",
  TOO_MANY_ENTRIES: "한 폴더의 항목이 너무 많음",
  INVALID_ENCODING: "글자 형식을 읽을 수 없음",
  BUSY: "편집 중이라 다음에 다시 확인",
  CHANGED: "편집 중이라 다음에 다시 확인",
  TOO_DEEP: "폴더가 너무 깊음",
  TOO_MANY_FILES: "파일이 너무 많음",
};

export function skipReasonText(reason: string): string {
  return Object.hasOwn(skipReasons, reason) ? skipReasons[reason]! : "읽지 못함";
}

export const busyDelayMs = 400;

export interface RunningReconcile {
  progress: ReconcileProgress;
  rebuild: boolean;
  startedAt: number;
}

/** A routine pass that ends quickly should never flash "busy"; a rebuild is announced at once. */
export function shownJob(job: RunningReconcile | null, now: number): ReconcileProgress | null {
  if (!job) return null;
  return job.rebuild || now - job.startedAt >= busyDelayMs ? job.progress : null;
}

function fraction(done: number, total: number): number {
  return total === 0 ? 1 : Math.min(1, done / total);
}

const percentOf = (progress: number) => `${Math.floor(progress * 100)}%`;

export interface KeywordSummary {
  tone: Exclude<Tone, "idle">;
  chip: string;
  label: string;
  files: string;
  indexed: string;
  skipped: { path: string; reason: string }[];
  skippedCount: number;
  lastTime: string | null;
  progress: number | null;
  percent: string | null;
  remaining: string | null;
  error: string | null;
}

export function keywordSummary(
  overview: IndexOverview | null,
  job: ReconcileProgress | null,
  failure: string | null,
  now: number = Date.now(),
): KeywordSummary | null {
  if (!overview && !job && failure === null) return null;
  const status = overview?.status;
  const skippedAll = status?.skipped ?? [];
  const base: KeywordSummary = {
    tone: "attention",
    chip: "",
    label: "",
    files: overview ? n(overview.markdownFiles) : "—",
    indexed: status ? n(status.indexedDocuments) : "—",
    skipped: skippedAll.slice(0, 5).map((s) => ({ path: s.path || "일부 항목", reason: skipReasonText(s.reason) })),
    skippedCount: skippedAll.length,
    lastTime: typeof status?.lastReconciledAt === "number" ? readinessTime(status.lastReconciledAt, now) : null,
    progress: null,
    percent: null,
    remaining: null,
    error: null,
  };
  if (job && job.phase === "scanning") {
    return { ...base, tone: "busy", chip: "색인 중", label: "폴더 확인 중…", files: "확인 중…" };
  }
  if (job) {
    const progress = fraction(job.checked, job.total);
    return {
      ...base,
      tone: "busy",
      chip: "색인 중",
      label: `색인 중 ${n(job.checked)} / ${n(job.total)}`,
      progress,
      percent: percentOf(progress),
      files: n(job.total),
      indexed: n(job.checked),
      remaining: `남은 노트 ${n(Math.max(0, job.total - job.checked))}개`,
    };
  }
  if (failure !== null) {
    const label = overview ? `색인 멈춤 ${base.indexed} / ${base.files}` : "색인 멈춤";
    return { ...base, tone: "failed", chip: "색인 멈춤", label, error: failure };
  }
  const counted = `색인 ${base.indexed} / ${base.files}`;
  if (base.skippedCount > 0) {
    return { ...base, tone: "attention", chip: "일부 건너뜀", label: `${counted} · ${n(base.skippedCount)}개 건너뜀` };
  }
  if (status?.keywordState === "ready") return { ...base, tone: "ready", chip: "준비 완료", label: counted };
  return { ...base, tone: "attention", chip: "일부 준비됨", label: counted };
}

export interface Progress {
  done: number;
  total: number;
}

export interface EmbeddingIndexState {
  counts: Progress | null;
  embeddedAt: number | null;
  running: boolean;
  paused: boolean;
  checking: boolean;
  error: string | null;
  statusError: string | null;
  notice: string | null;
}

export interface SemanticInputs {
  model: { installed: boolean } | null;
  install: Progress | null;
  installError: string | null;
  index: EmbeddingIndexState;
  hasVault: boolean;
  indexing: boolean;
}

export interface EmbeddingSummary {
  tone: Tone;
  status: string;
  label: string;
  counts: { done: string; total: string; remaining: string } | null;
  progress: number | null;
  percent: string | null;
  lastTime: string | null;
  hint: string;
}

export function embeddingSummary(input: SemanticInputs, now: number = Date.now()): EmbeddingSummary {
  const { model, install, index } = input;
  const counts = model?.installed && input.hasVault ? index.counts : null;
  const progress = counts && counts.total > 0 ? counts.done / counts.total : null;
  const percent = progress === null ? null : percentOf(progress);
  const remaining = counts ? Math.max(0, counts.total - counts.done) : 0;
  let hint = "모델 설치 상태를 확인하고 있습니다.";
  if (model?.installed) hint = "문서 조각 수를 확인하고 있습니다.";
  else if (install) hint = "모델을 내려받고 있습니다.";
  else if (model) hint = "모델을 설치하면 의미 검색을 사용할 수 있습니다.";
  const summary = (tone: Tone, status: string, label: string): EmbeddingSummary => ({
    tone,
    status,
    label,
    counts: counts ? { done: n(counts.done), total: n(counts.total), remaining: n(remaining) } : null,
    progress,
    percent,
    lastTime: index.embeddedAt !== null ? readinessTime(index.embeddedAt, now) : null,
    hint,
  });

  if (install) {
    const known = install.total > 0 ? ` ${percentOf(Math.min(1, install.done / install.total))}` : "";
    return summary("busy", `모델 다운로드${known}`, `임베딩 모델 다운로드${known}`);
  }
  if (!model) return summary("idle", "모델 확인 중", "임베딩 모델 확인 중");
  if (!model.installed && input.installError !== null) return summary("failed", "모델 다운로드 실패", "임베딩 모델 오류");
  if (!model.installed) return summary("idle", "모델 미설치", "임베딩 모델 미설치");
  if (!input.hasVault) return summary("idle", "폴더를 열어 주세요", "임베딩 대상 없음");
  if (index.running) return summary("busy", index.paused ? "중지 중" : "임베딩 중", `임베딩 ${percent ?? "준비 중"}`);
  if (index.paused) return summary("attention", "일시 중지", "임베딩 일시 중지");
  if (index.error !== null) return summary("failed", "임베딩 멈춤", "임베딩 멈춤");
  if (index.statusError !== null) return summary("failed", "상태 확인 실패", "임베딩 확인 실패");
  if (input.indexing) return summary("busy", "키워드 색인 대기", "임베딩 대기");
  if (index.checking && !counts) return summary("idle", "상태 확인 중", "임베딩 확인 중");
  if (index.notice !== null) return summary("attention", "재실행 필요", "임베딩 재실행 필요");
  if (counts && counts.total === 0) return summary("idle", "대상 없음", "임베딩 대상 없음");
  if (counts && remaining === 0) return summary("ready", "준비 완료", "임베딩 완료");
  if (counts) return summary("attention", "일부 준비됨", `임베딩 대기 ${percent}`);
  return summary("idle", "상태 확인 필요", "임베딩 확인 필요");
}

export interface Readiness {
  tone: "failed" | "attention" | "busy" | "ready";
  label: string;
}

export function readiness(keyword: KeywordSummary | null, embedding: EmbeddingSummary): Readiness {
  const tones = [keyword?.tone, embedding.tone];
  const tone = tones.includes("failed")
    ? "failed"
    : tones.includes("attention")
      ? "attention"
      : tones.includes("busy")
        ? "busy"
        : "ready";
  const keywordLabel = keyword ? `${keyword.label}${keyword.percent ? ` (${keyword.percent})` : ""} · ` : "";
  return { tone, label: `${keywordLabel}${embedding.label}` };
}
