// The status bar's search readiness: one button with the overall tone and label, and a popover
// that explains the keyword index and the embeddings.
import { Button, Popover, PopoverSurface, PopoverTrigger, ProgressBar } from "@fluentui/react-components";
import { SearchRegular } from "@fluentui/react-icons";
import { useEffect, useState } from "react";
import type { ModelStatus } from "./types";
import {
  busyDelayMs,
  embeddingSummary,
  keywordSummary,
  readiness,
  shownJob,
  type EmbeddingIndexState,
  type EmbeddingSummary,
  type KeywordSummary,
  type Progress,
  type RunningReconcile,
} from "./readiness";
import type { IndexOverview } from "./types";

export interface ReadinessProps {
  overview: IndexOverview | null;
  job: RunningReconcile | null;
  failure: string | null;
  model: ModelStatus | null;
  install: Progress | null;
  installError: string | null;
  embedding: EmbeddingIndexState;
  hasVault: boolean;
  onOpenSettings: () => void;
}

/** Re-renders once a routine pass has run long enough to be shown. */
function useNowPastDelay(job: RunningReconcile | null): number {
  const [, tick] = useState(0);
  useEffect(() => {
    if (!job || job.rebuild) return;
    const wait = job.startedAt + busyDelayMs - Date.now();
    if (wait <= 0) return;
    const timer = setTimeout(() => tick((n) => n + 1), wait);
    return () => clearTimeout(timer);
  }, [job]);
  return Date.now();
}

export function ReadinessIndicator(props: ReadinessProps) {
  const [open, setOpen] = useState(false);
  const now = useNowPastDelay(props.job);
  const keyword = keywordSummary(props.overview, shownJob(props.job, now), props.failure, now);
  const embedding = embeddingSummary(
    {
      model: props.model,
      install: props.install,
      installError: props.installError,
      index: props.embedding,
      hasVault: props.hasVault,
      indexing: props.job !== null,
    },
    now,
  );
  const overall = readiness(keyword, embedding);
  const keywordRuns = keyword?.tone === "busy";
  const embeddingRuns = props.embedding.running;
  const smallProgress = keywordRuns ? keyword.progress : embeddingRuns ? embedding.progress : undefined;

  return (
    <Popover
      open={open}
      onOpenChange={(_, data) => setOpen(data.open)}
      positioning={{ position: "above", align: "start", offset: 6 }}
    >
      <PopoverTrigger disableButtonEnhancement>
        <button
          type="button"
          className={`index-indicator tone-${overall.tone}`}
          aria-label={`검색 준비 상태: ${overall.label}`}
          title={overall.label}
        >
          {overall.tone === "attention" || overall.tone === "failed" ? (
            <span className="index-dot" aria-hidden />
          ) : (
            <SearchRegular aria-hidden />
          )}
          <span className="index-indicator-label">{overall.label}</span>
          {keywordRuns || embeddingRuns ? (
            <ProgressBar className="index-indicator-progress" thickness="medium" value={smallProgress ?? undefined} />
          ) : null}
        </button>
      </PopoverTrigger>
      <PopoverSurface className="index-popover" aria-label="검색 준비 상태" role="group">
        {keyword ? <KeywordSection summary={keyword} /> : null}
        <EmbeddingSection summary={embedding} running={embeddingRuns} />
        <footer className="index-popover-footer">
          <p>오류 내역과 색인·임베딩 재실행은 설정 → 검색에서 확인하세요.</p>
          <Button
            size="small"
            onClick={() => {
              setOpen(false);
              props.onOpenSettings();
            }}
          >
            검색 설정
          </Button>
        </footer>
      </PopoverSurface>
    </Popover>
  );
}

function Row({ label, value }: { label: string; value: string }) {
  return (
    <div className="index-row">
      <span className="index-row-label">{label}</span>
      <span className="index-row-value">{value}</span>
    </div>
  );
}

function KeywordSection({ summary }: { summary: KeywordSummary }) {
  const busy = summary.tone === "busy";
  return (
    <section className={`index-summary tone-${summary.tone}`} aria-label="키워드 색인">
      <div className="index-summary-title">
        <h3>키워드 색인</h3>
        <span className="index-chip">{summary.chip}</span>
      </div>
      <Row label={busy ? "확인 / 전체 파일" : "완료 / 전체 파일"} value={`${summary.indexed} / ${summary.files}`} />
      {summary.skippedCount > 0 && !busy ? <Row label="건너뜀" value={String(summary.skippedCount)} /> : null}
      {busy ? (
        <div className="index-progress">
          <ProgressBar
            thickness="large"
            value={summary.progress ?? undefined}
            aria-label={summary.progress === null ? "폴더 확인 중" : "색인 진행"}
          />
          <div className="index-progress-text">
            <span>{summary.remaining ?? "폴더에서 Markdown 파일을 세고 있어요."}</span>
            {summary.percent ? <span>{summary.percent}</span> : null}
          </div>
        </div>
      ) : null}
      {summary.tone === "failed" ? <p role="alert">색인이 멈췄습니다. 설정에서 오류를 확인하세요.</p> : null}
      {summary.lastTime ? <p className="index-last">{`마지막 색인 · ${summary.lastTime}`}</p> : null}
    </section>
  );
}

function EmbeddingSection({ summary, running }: { summary: EmbeddingSummary; running: boolean }) {
  return (
    <section className={`index-summary tone-${summary.tone}`} aria-label="임베딩">
      <div className="index-summary-title">
        <h3>임베딩</h3>
        <span className="index-chip">{summary.status}</span>
      </div>
      {summary.counts ? (
        <>
          <Row label="완료 / 전체 조각" value={`${summary.counts.done} / ${summary.counts.total}`} />
          <Row label="남은 조각" value={summary.counts.remaining} />
        </>
      ) : (
        <p className="index-hint">{summary.hint}</p>
      )}
      {running ? (
        <ProgressBar thickness="large" value={summary.progress ?? undefined} aria-label="임베딩 진행률" />
      ) : null}
      {summary.tone === "failed" ? <p role="alert">설정에서 오류를 확인하고 다시 실행하세요.</p> : null}
    </section>
  );
}
