// A command client whose answers the test gives one by one, recording every call.
import type { WorkClient } from "../../src/controllers/client";
import type { Progress } from "../../src/search/readiness";
import type { EmbedReport, IndexOverview, ModelStatus, ReconcileProgress, ReconcileReport, SearchResponse } from "../../src/search/types";

export interface Pending<T> {
  args: unknown[];
  resolve(value: T): void;
  reject(failure: unknown): void;
  progress(message: unknown): void;
}

export class FakeClient implements WorkClient {
  readonly pending = new Map<string, Pending<any>[]>();
  readonly calls: { cmd: string; args: unknown[] }[] = [];

  private wait<T>(cmd: string, args: unknown[], onProgress?: (m: any) => void): Promise<T> {
    this.calls.push({ cmd, args });
    return new Promise<T>((resolve, reject) => {
      const list = this.pending.get(cmd) ?? [];
      list.push({ args, resolve, reject, progress: (m) => onProgress?.(m) });
      this.pending.set(cmd, list);
    });
  }

  /** The oldest unanswered call of a command. */
  next(cmd: string): Pending<any> {
    const list = this.pending.get(cmd);
    const first = list?.shift();
    if (!first) throw new Error(`no pending ${cmd}; calls: ${this.calls.map((c) => c.cmd).join(", ")}`);
    return first;
  }

  count(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }

  waiting(cmd: string): number {
    return this.pending.get(cmd)?.length ?? 0;
  }

  search = (vaultId: string, query: string, mode: string) => this.wait<SearchResponse>("search_notes", [vaultId, query, mode]);
  reconcile = (vaultId: string, onProgress: (p: ReconcileProgress) => void) =>
    this.wait<ReconcileReport>("reconcile_vault", [vaultId], onProgress);
  rebuildIndex = (vaultId: string, onProgress: (p: ReconcileProgress) => void) =>
    this.wait<ReconcileReport>("rebuild_index", [vaultId], onProgress);
  indexOverview = (vaultId: string) => this.wait<IndexOverview>("index_overview", [vaultId]);
  embedVault = (vaultId: string, onProgress: (p: Progress) => void, fresh: boolean) =>
    this.wait<EmbedReport | null>("embed_vault", [vaultId, fresh], onProgress);
  pauseEmbedding = (vaultId: string) => this.wait<unknown>("pause_embedding", [vaultId]);
  modelStatus = () => this.wait<ModelStatus>("model_status", []);
  judgeStatus = () => this.wait<ModelStatus>("judge_status", []);
  installModel = (onProgress: (p: Progress) => void) => this.wait<ModelStatus>("install_model", [], onProgress);
  installJudge = (onProgress: (p: Progress) => void) => this.wait<ModelStatus>("install_judge", [], onProgress);
  removeModel = () => this.wait<ModelStatus>("remove_model", []);
  removeJudge = () => this.wait<ModelStatus>("remove_judge", []);
  insideShell = () => true;
}

/** Lets every settled promise's callbacks run. */
export const flush = () => new Promise((done) => setTimeout(done, 0));

export const vault = { vaultId: "a".repeat(64), name: "노트" };

export const installed = (yes: boolean): ModelStatus => ({
  name: "e5-small",
  generation: "g",
  license: "MIT",
  installed: yes,
  downloadBytes: 1000,
});

export function overview(embedded = 0, total = 0): IndexOverview {
  return {
    markdownFiles: 3,
    status: { indexedDocuments: 3, skipped: [], keywordState: "ready", embeddedChunks: embedded, totalChunks: total, lastEmbeddedAt: null },
  };
}

export function report(extra: Partial<ReconcileReport> = {}, embedded = 5, total = 5): ReconcileReport {
  return {
    scanned: 3,
    indexed: 3,
    unchanged: 0,
    removed: 0,
    complete: true,
    verified: 0,
    full: false,
    status: overview(embedded, total).status,
    ...extra,
  };
}
