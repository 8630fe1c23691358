// What the search page of the settings dialog receives from the shell's index and model controllers.
import type { ErrorRecord } from "../api/errors";
import type { EmbeddingIndexState, Progress } from "../search/readiness";
import type { IndexOverview, ModelStatus, ReconcileProgress } from "../search/types";

export type { ModelStatus };

export interface KeywordData {
  hasVault: boolean;
  overview: IndexOverview | null;
  /** The running reconcile job, or null. */
  job: ReconcileProgress | null;
  /** The failure text of the last reconcile, or null. */
  error: string | null;
  errors: readonly ErrorRecord[];
  embeddingRunning: boolean;
  rebuild(): void;
  retry(): void;
}

export interface SemanticData {
  hasVault: boolean;
  reconciling: boolean;
  model: ModelStatus | null;
  install: Progress | null;
  installError: string | null;
  index: EmbeddingIndexState;
  errors: readonly ErrorRecord[];
  judge: ModelStatus | null;
  judgeInstall: Progress | null;
  judgeInstallError: string | null;
  installModel(): void;
  /** Rejects with the failure, which the model row shows. */
  removeModel(): Promise<unknown>;
  /** Resumes when paused, else starts afresh. */
  rerun(): void;
  pause(): void;
  installJudge(): void;
  removeJudge(): Promise<unknown>;
}

