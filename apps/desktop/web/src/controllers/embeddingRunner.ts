// Runs the open folder's embedding jobs one at a time: later requests fold into one more pass,
// a pause holds until the user resumes, and failures go to an error log of ten.
import { errorRecord, withError, type ErrorRecord } from "../api/errors";
import type { EmbeddingIndexState, Progress } from "../search/readiness";
import type { EmbedReport, IndexOverview } from "../search/types";
import type { WorkClient } from "./client";
import { Store } from "./store";

export interface EmbeddingState extends EmbeddingIndexState {
  errors: ErrorRecord[];
}

export const pausedNotice = "임베딩을 일시 중지했습니다. 이어서 실행할 수 있습니다.";
export const modelMissingNotice = "모델을 사용할 수 없습니다. 모델 설치 상태를 확인한 뒤 재실행하세요.";
export const incompleteNotice = "작업이 완료되지 않았습니다. 다른 작업이 끝난 뒤 재실행하세요.";
const runStage = "임베딩";
const statusStage = "상태 확인";

const idle: EmbeddingState = {
  counts: null,
  embeddedAt: null,
  running: false,
  paused: false,
  checking: false,
  error: null,
  statusError: null,
  notice: null,
  errors: [],
};

export interface RunOptions {
  resume?: boolean;
  fresh?: boolean;
}

export class EmbeddingRunner extends Store<EmbeddingState> {
  private vaultId: string | null = null;
  /** Bumped by every folder change: a run or read of an older folder applies nothing. */
  private epoch = 0;
  private active = false;
  private queued = false;
  private readNumber = 0;

  constructor(
    private readonly client: WorkClient,
    private readonly now: () => number = Date.now,
  ) {
    super(idle);
  }

  reset(vaultId: string | null): void {
    this.vaultId = vaultId;
    this.epoch++;
    this.active = false;
    this.queued = false;
    this.readNumber++;
    this.replace(idle);
  }

  /** The report of the whole run with every pass's embedded chunks added up, or null. */
  async run(vaultId: string, { resume = false, fresh = false }: RunOptions = {}): Promise<EmbedReport | null> {
    if (vaultId !== this.vaultId) return null;
    if (this.current.paused && !resume) return null;
    if (resume) this.set({ paused: false });
    if (this.active) {
      this.queued = true;
      return null;
    }
    const epoch = this.epoch;
    const current = () => epoch === this.epoch;
    this.active = true;
    let embedded = 0;
    let last: EmbedReport | null = null;
    let first = true;
    try {
      do {
        this.queued = false;
        this.set({ running: true, error: null, notice: null });
        const sendFresh = first && fresh;
        first = false;
        last = null;
        try {
          last = await this.client.embedVault(vaultId, (progress) => this.progress(vaultId, epoch, progress), sendFresh);
          if (!current()) return null;
          if (last) embedded += last.embedded;
          this.set({ notice: this.noticeFor(last) });
        } catch (failure) {
          if (!current()) return null;
          // A pause the user asked for may end the job this way; it is no failure.
          if (this.current.paused && (failure as { code?: unknown } | null)?.code === "EMBEDDING_PAUSED") {
            this.set({ notice: pausedNotice });
          } else {
            this.record(runStage, failure);
          }
        }
        await this.refreshStatus(vaultId);
        if (!current()) return null;
      } while (this.queued && last?.complete && !this.current.paused);
    } finally {
      if (current()) {
        this.active = false;
        this.set({ running: false });
      }
    }
    return last ? { ...last, embedded } : null;
  }

  private noticeFor(report: EmbedReport | null): string | null {
    if (this.current.paused) return pausedNotice;
    if (report === null) return modelMissingNotice;
    if (!report.complete) return incompleteNotice;
    return null;
  }

  private progress(vaultId: string, epoch: number, progress: Progress): void {
    if (epoch !== this.epoch) return;
    // A pause sent before the job registered may have found nothing to stop: send it again.
    if (this.current.paused) {
      this.client.pauseEmbedding(vaultId).catch((failure) => {
        if (epoch === this.epoch) this.record(runStage, failure);
      });
    }
    this.readNumber++;
    this.set({ counts: { done: progress.done, total: progress.total }, checking: false });
  }

  async pause(vaultId: string): Promise<void> {
    if (vaultId !== this.vaultId) return;
    const epoch = this.epoch;
    this.queued = false;
    this.set({ paused: true, notice: pausedNotice });
    try {
      await this.client.pauseEmbedding(vaultId);
    } catch (failure) {
      if (epoch !== this.epoch) return;
      this.set({ paused: false, notice: null });
      this.record(runStage, failure);
    }
  }

  /** Reads the counts; a newer progress message or read makes this one's answer stale. */
  async refreshStatus(vaultId: string, request?: Promise<IndexOverview>): Promise<void> {
    if (vaultId !== this.vaultId) return;
    const epoch = this.epoch;
    const read = ++this.readNumber;
    const latest = () => epoch === this.epoch && read === this.readNumber;
    this.set({ checking: true });
    try {
      const { status } = await (request ?? this.client.indexOverview(vaultId));
      if (!latest()) return;
      this.set({
        counts: { done: status.embeddedChunks ?? 0, total: status.totalChunks ?? 0 },
        embeddedAt: status.lastEmbeddedAt ?? null,
        checking: false,
        statusError: null,
      });
    } catch (failure) {
      if (!latest()) return;
      this.record(statusStage, failure);
      this.set({ checking: false });
    }
  }

  private record(stage: string, failure: unknown): void {
    const record = errorRecord(stage, failure, this.now());
    const errors = withError(this.current.errors, record);
    if (stage === runStage) this.set({ error: record.message, errors });
    else this.set({ statusError: record.message, errors });
  }
}
