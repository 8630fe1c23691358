// What the search page of the settings dialog receives from the shell's index and model controllers.
import type { ErrorRecord } from "../api/errors";
import type { EmbeddingIndexState, Progress } from "../search/readiness";
import type { IndexOverview, ReconcileProgress } from "../search/types";

export interface ModelStatus {
  name: string;
  generation: string;
  license: string;
  installed: boolean;
  downloadBytes: number;
}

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

const noAction = () => {};
const noRemoval = () => Promise.resolve(null);

/** What the page shows before any index or model state has been read. */
export function unreadKeywordData(hasVault: boolean): KeywordData {
  return { hasVault, overview: null, job: null, error: null, errors: [], embeddingRunning: false, rebuild: noAction, retry: noAction };
}

export function unreadSemanticData(hasVault: boolean): SemanticData {
  return {
    hasVault,
    reconciling: false,
    model: null,
    install: null,
    installError: null,
    index: { counts: null, embeddedAt: null, running: false, paused: false, checking: false, error: null, statusError: null, notice: null },
    errors: [],
    judge: null,
    judgeInstall: null,
    judgeInstallError: null,
    installModel: noAction,
    removeModel: noRemoval,
    rerun: noAction,
    pause: noAction,
    installJudge: noAction,
    removeJudge: noRemoval,
  };
}
