// The index, embedding, model and search controllers of the open folder, wired together.
// The shell owns one; the search panel, the readiness indicator and the settings dialog's
// search and models pages read its state and call its actions.
import type { VaultInfo } from "../api/commands";
import type { ReconcileReport } from "../search/types";
import type { WorkClient } from "./client";
import { EmbeddingRunner, type RunOptions } from "./embeddingRunner";
import { IndexController } from "./indexController";
import { ModelController } from "./modelController";
import { RevealController, type NoteOpener } from "./reveal";
import { SearchController } from "./searchController";
import type { ResultRow } from "../search/results";

export class FolderWork {
  readonly index: IndexController;
  readonly embedding: EmbeddingRunner;
  readonly models: ModelController;
  readonly search: SearchController;
  readonly reveal: RevealController;
  private vault: VaultInfo | null = null;
  private closing = false;
  private readonly tracked = new Set<Promise<unknown>>();

  constructor(
    client: WorkClient,
    private readonly now: () => number = Date.now,
  ) {
    this.index = new IndexController(client, {
      mayStart: (vaultId) => !this.closing && vaultId === this.vault?.vaultId,
      overviewRequested: (vaultId, request) => void this.embedding.refreshStatus(vaultId, request),
      reconciled: (_vaultId, report) => this.reconciled(report),
      track: (operation) => this.track(operation),
      now,
    });
    this.embedding = new EmbeddingRunner(client, now);
    this.models = new ModelController(client, {
      modelInstalled: (byInstall) => {
        if (this.vault && (byInstall || !this.index.running)) this.runEmbedding();
      },
      modelMissing: () => this.search.changeMode("auto"),
    });
    this.search = new SearchController(client, {
      vaultId: () => this.vault?.vaultId ?? null,
      modelInstalled: () => this.models.modelInstalled,
    });
    this.reveal = new RevealController(now);
  }

  get vaultId(): string | null {
    return this.vault?.vaultId ?? null;
  }

  /** Every change of the current folder, the same folder opened again included. */
  setVault(vault: VaultInfo | null): void {
    // Closing concerns the folder being left: the one that became current starts its work now,
    // even while the switch still walks its recovery road.
    this.closing = false;
    this.vault = vault;
    this.search.clear();
    this.reveal.clear();
    this.index.reset(vault?.vaultId ?? null);
    this.embedding.reset(vault?.vaultId ?? null);
    if (!vault) return;
    void this.models.readStatus();
    this.index.refreshOverview(vault.vaultId);
    this.index.reconcile(vault.vaultId);
  }

  /** At first show, before any folder is open. */
  readModels(): void {
    void this.models.readStatus();
  }

  /** Reconcile now (at open, on the timer, on request); a rebuild empties the keyword index first. */
  reconcile(rebuild = false): void {
    if (this.vault) this.index.reconcile(this.vault.vaultId, rebuild);
  }

  refreshOverview(): void {
    if (this.vault) this.index.refreshOverview(this.vault.vaultId);
  }

  private reconciled(report: ReconcileReport | null): void {
    this.search.rerun();
    if (report && (report.full || (report.status.embeddedChunks ?? 0) < (report.status.totalChunks ?? 0))) {
      this.runEmbedding();
    }
  }

  runEmbedding(options: RunOptions = {}): void {
    const vault = this.vault;
    if (this.closing || !vault || !this.models.modelInstalled) return;
    this.track(
      this.embedding.run(vault.vaultId, options).then((report) => {
        if (report && report.embedded > 0) this.search.rerun();
      }),
    );
  }

  /** The settings page's "re-run": drops stored vectors first unless resuming a pause. */
  rerunEmbedding(): void {
    this.runEmbedding({ resume: true, fresh: !this.embedding.state.paused });
  }

  pauseEmbedding(): void {
    if (this.vault) void this.embedding.pause(this.vault.vaultId);
  }

  installModel = () => this.models.installModel();
  installJudge = () => this.models.installJudge();
  removeModel = () => this.models.removeModel();
  removeJudge = () => this.models.removeJudge();

  openResult(row: Pick<ResultRow, "path" | "reveal">, opener: NoteOpener): Promise<void> {
    return this.reveal.open(row, opener);
  }

  /**
   * Before a folder switch: no new background work, embedding paused unless the user had
   * paused it, and every reconcile and embedding run settled. Returns the finish step.
   */
  async suspendForSwitch(): Promise<(switched: boolean) => void> {
    this.closing = true;
    const wasPaused = this.embedding.state.paused;
    if (this.vault && this.models.modelInstalled && !wasPaused) await this.embedding.pause(this.vault.vaultId);
    await this.settled();
    return (switched) => {
      this.closing = false;
      if (switched || !this.vault) return;
      this.refreshOverview();
      if (!wasPaused) this.runEmbedding({ resume: true });
    };
  }

  async settled(): Promise<void> {
    while (this.tracked.size > 0) await Promise.allSettled([...this.tracked]);
  }

  private track(operation: Promise<unknown>): void {
    const settled = operation.catch(() => {}).finally(() => this.tracked.delete(settled));
    this.tracked.add(settled);
  }
}
