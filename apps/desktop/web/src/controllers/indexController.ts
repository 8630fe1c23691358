// Keeps the open folder's keyword index in line with the folder: one reconcile per vault at a
// time, its progress, the overview and the failures of the last passes.
import { errorRecord, withError, type ErrorRecord } from "../api/errors";
import type { RunningReconcile } from "../search/readiness";
import type { IndexOverview, ReconcileReport } from "../search/types";
import type { WorkClient } from "./client";
import { Store } from "./store";

export interface IndexState {
  job: RunningReconcile | null;
  overview: IndexOverview | null;
  error: string | null;
  errors: ErrorRecord[];
}

export interface IndexHooks {
  /** False while the shell closes the folder or when the vault is no longer the current one. */
  mayStart(vaultId: string): boolean;
  /** The overview request, shared with the embedding status read. */
  overviewRequested(vaultId: string, request: Promise<IndexOverview>): void;
  /** After a pass of the current vault, with its report or null after a failure. */
  reconciled(vaultId: string, report: ReconcileReport | null): void;
  track(operation: Promise<unknown>): void;
  now(): number;
}

const empty: IndexState = { job: null, overview: null, error: null, errors: [] };

export class IndexController extends Store<IndexState> {
  private vaultId: string | null = null;
  /** The running pass; a pass whose marker was replaced or cleared applies nothing more. */
  private marker: { vaultId: string } | null = null;
  private epoch = 0;

  constructor(
    private readonly client: WorkClient,
    private readonly hooks: IndexHooks,
  ) {
    super(empty);
  }

  /** A folder change forgets the running marker, the job, the overview and the errors. */
  reset(vaultId: string | null): void {
    this.vaultId = vaultId;
    this.epoch++;
    this.marker = null;
    this.replace(empty);
  }

  get running(): boolean {
    return this.current.job !== null;
  }

  reconcile(vaultId: string, rebuild = false): void {
    if (!this.hooks.mayStart(vaultId) || vaultId !== this.vaultId || this.marker?.vaultId === vaultId) return;
    this.hooks.track(this.pass(vaultId, rebuild));
  }

  private async pass(vaultId: string, rebuild: boolean): Promise<void> {
    const marker = { vaultId };
    this.marker = marker;
    this.set({ job: { progress: { phase: "scanning", checked: 0, total: 0 }, rebuild, startedAt: this.hooks.now() }, error: null });
    const onProgress = (progress: RunningReconcile["progress"]) => {
      const job = this.current.job;
      if (this.marker !== marker || !job) return;
      this.set({ job: { ...job, progress } });
    };
    let report: ReconcileReport | null = null;
    let failure: ErrorRecord | null = null;
    try {
      report = rebuild
        ? await this.client.rebuildIndex(vaultId, onProgress)
        : await this.client.reconcile(vaultId, onProgress);
    } catch (caught) {
      // Another process reconciling the same folder is doing the work for us.
      const busy = !rebuild && (caught as { code?: unknown } | null)?.code === "BUSY";
      if (!busy) failure = errorRecord(rebuild ? "색인 재실행" : "폴더 확인", caught, this.hooks.now());
    }
    if (this.marker !== marker) return;
    this.marker = null;
    this.set({
      job: null,
      error: failure ? failure.message : null,
      errors: failure ? withError(this.current.errors, failure) : this.current.errors,
    });
    this.refreshOverview(vaultId);
    this.hooks.reconciled(vaultId, report);
  }

  refreshOverview(vaultId: string): void {
    if (vaultId !== this.vaultId) return;
    const epoch = this.epoch;
    const request = this.client.indexOverview(vaultId);
    this.hooks.overviewRequested(vaultId, request);
    request.then(
      (overview) => {
        if (epoch === this.epoch) this.set({ overview });
      },
      () => {
        // The embedding status read records it.
      },
    );
  }
}
