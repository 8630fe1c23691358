// The commands the index, search and model controllers call; tests hand in their own.
import { core, type SearchMode } from "../api/commands";
import type { Progress } from "../search/readiness";
import type { EmbedReport, IndexOverview, ModelStatus, ReconcileProgress, ReconcileReport, SearchResponse } from "../search/types";

export interface WorkClient {
  search(vaultId: string, query: string, mode: SearchMode): Promise<SearchResponse>;
  reconcile(vaultId: string, onProgress: (progress: ReconcileProgress) => void): Promise<ReconcileReport>;
  rebuildIndex(vaultId: string, onProgress: (progress: ReconcileProgress) => void): Promise<ReconcileReport>;
  indexOverview(vaultId: string): Promise<IndexOverview>;
  embedVault(vaultId: string, onProgress: (progress: Progress) => void, fresh: boolean): Promise<EmbedReport | null>;
  pauseEmbedding(vaultId: string): Promise<unknown>;
  modelStatus(): Promise<ModelStatus>;
  judgeStatus(): Promise<ModelStatus>;
  installModel(onProgress: (progress: Progress) => void): Promise<ModelStatus>;
  installJudge(onProgress: (progress: Progress) => void): Promise<ModelStatus>;
  removeModel(): Promise<ModelStatus>;
  removeJudge(): Promise<ModelStatus>;
  /** Model status is only read inside the desktop shell. */
  insideShell(): boolean;
}

export function commandClient(insideShell: () => boolean): WorkClient {
  return {
    search: (vaultId, query, mode) => core.search(vaultId, query, mode) as Promise<SearchResponse>,
    reconcile: (vaultId, onProgress) => core.reconcile(vaultId, onProgress as (m: unknown) => void) as Promise<ReconcileReport>,
    rebuildIndex: (vaultId, onProgress) =>
      core.rebuildIndex(vaultId, onProgress as (m: unknown) => void) as Promise<ReconcileReport>,
    indexOverview: (vaultId) => core.indexOverview(vaultId) as Promise<IndexOverview>,
    embedVault: (vaultId, onProgress, fresh) =>
      core.embedVault(vaultId, onProgress as (m: unknown) => void, fresh) as Promise<EmbedReport | null>,
    pauseEmbedding: (vaultId) => core.pauseEmbedding(vaultId),
    modelStatus: () => core.modelStatus() as Promise<ModelStatus>,
    judgeStatus: () => core.judgeStatus() as Promise<ModelStatus>,
    installModel: (onProgress) => core.installModel(onProgress as (m: unknown) => void) as Promise<ModelStatus>,
    installJudge: (onProgress) => core.installJudge(onProgress as (m: unknown) => void) as Promise<ModelStatus>,
    removeModel: () => core.removeModel() as Promise<ModelStatus>,
    removeJudge: () => core.removeJudge() as Promise<ModelStatus>,
    insideShell,
  };
}
