// The embedding and judge models: their status, one install at a time each, and removal.
import { errorText } from "../api/errors";
import type { Progress } from "../search/readiness";
import type { ModelStatus } from "../search/types";
import type { WorkClient } from "./client";
import { Store } from "./store";

export interface ModelSlot {
  /** Null until first read. */
  status: ModelStatus | null;
  /** Bytes while an install runs. */
  install: Progress | null;
  installError: string | null;
}

export interface ModelState {
  model: ModelSlot;
  judge: ModelSlot;
}

export interface ModelHooks {
  /** The embedding model is (or became) installed. */
  modelInstalled(byInstall: boolean): void;
  /** The embedding model is known not to be installed. */
  modelMissing(): void;
}

const unknown: ModelSlot = { status: null, install: null, installError: null };

type Which = keyof ModelState;

export class ModelController extends Store<ModelState> {
  constructor(
    private readonly client: WorkClient,
    private readonly hooks: ModelHooks,
  ) {
    super({ model: unknown, judge: unknown });
  }

  get modelInstalled(): boolean {
    return this.current.model.status?.installed === true;
  }

  private patch(which: Which, patch: Partial<ModelSlot>): void {
    this.set({ [which]: { ...this.current[which], ...patch } } as Partial<ModelState>);
  }

  private adopt(which: Which, status: ModelStatus, byInstall = false): void {
    this.patch(which, status.installed ? { status, installError: null } : { status });
    if (which !== "model") return;
    if (status.installed) this.hooks.modelInstalled(byInstall);
    else this.hooks.modelMissing();
  }

  async readStatus(): Promise<void> {
    if (!this.client.insideShell()) return;
    const [judge, model] = await Promise.allSettled([this.client.judgeStatus(), this.client.modelStatus()]);
    this.patch("judge", { status: judge.status === "fulfilled" ? judge.value : null });
    if (model.status === "fulfilled") this.adopt("model", model.value);
  }

  installModel(): Promise<void> {
    return this.install("model", (onProgress) => this.client.installModel(onProgress));
  }

  installJudge(): Promise<void> {
    return this.install("judge", (onProgress) => this.client.installJudge(onProgress));
  }

  private async install(which: Which, call: (onProgress: (p: Progress) => void) => Promise<ModelStatus>): Promise<void> {
    if (this.current[which].install) return;
    this.patch(which, { installError: null, install: { done: 0, total: this.current[which].status?.downloadBytes ?? 0 } });
    try {
      const status = await call((progress) => {
        if (this.current[which].install) this.patch(which, { install: { done: progress.done, total: progress.total } });
      });
      this.patch(which, { install: null });
      this.adopt(which, status, true);
    } catch (failure) {
      this.patch(which, { install: null, installError: errorText(failure) });
    }
  }

  /** A failure is the caller's to show. */
  async removeModel(): Promise<void> {
    this.adopt("model", await this.client.removeModel());
  }

  async removeJudge(): Promise<void> {
    this.adopt("judge", await this.client.removeJudge());
  }
}
