// The update controller of the application root: one check or install at a time, a quiet
// start-up check, and a notice once per version found in this run.
import { errorText } from "../api/errors";
import type { DownloadProgress, UpdateInfo } from "../api/update";

export type UpdatePhase =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "latest" }
  | { kind: "found"; info: UpdateInfo }
  | { kind: "downloading"; info: UpdateInfo; progress: DownloadProgress | null }
  | { kind: "installing"; info: UpdateInfo }
  | { kind: "failed"; message: string; info: UpdateInfo | null };

export interface UpdateClient {
  available(): boolean;
  check(startup?: boolean): Promise<UpdateInfo | null>;
  download(onProgress: (progress: DownloadProgress) => void): Promise<null>;
  install(): Promise<null>;
}

export interface Timers {
  set(callback: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

const realTimers: Timers = {
  set: (callback, ms) => setTimeout(callback, ms),
  clear: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
};

export const startupCheckDelayMs = 2_000;
export const noticeLifetimeMs = 60_000;
export const unsavedStop = "저장하지 못한 노트가 있어 설치를 멈췄습니다. 노트를 확인한 뒤 다시 누르세요.";

export class UpdateController {
  phase: UpdatePhase = { kind: "idle" };
  notice: UpdateInfo | null = null;
  private running = false;
  private announced: string | null = null;
  private noticeTimer: unknown = null;
  private startTimer: unknown = null;
  private listeners = new Set<() => void>();

  constructor(
    private readonly client: UpdateClient,
    private readonly saveAll: () => Promise<boolean>,
    private readonly timers: Timers = realTimers,
  ) {}

  get available(): boolean {
    return this.client.available();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  /** Called once when the application root first shows. */
  start(): void {
    if (!this.client.available() || this.startTimer !== null) return;
    this.startTimer = this.timers.set(() => void this.startupCheck(), startupCheckDelayMs);
  }

  stop(): void {
    if (this.startTimer !== null) this.timers.clear(this.startTimer);
    if (this.noticeTimer !== null) this.timers.clear(this.noticeTimer);
    this.listeners.clear();
  }

  async check(): Promise<void> {
    if (this.running) return;
    this.running = true;
    this.set({ kind: "checking" });
    try {
      const info = await this.client.check(false);
      if (info) {
        this.set({ kind: "found", info });
        this.announce(info);
      } else {
        this.set({ kind: "latest" });
      }
    } catch (failure) {
      this.set({ kind: "failed", message: errorText(failure), info: null });
    } finally {
      this.running = false;
    }
  }

  async install(info: UpdateInfo): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      this.set({ kind: "downloading", info, progress: null });
      await this.client.download((progress) => {
        if (this.phase.kind === "downloading") this.set({ kind: "downloading", info, progress });
      });
      this.set({ kind: "installing", info });
      if (!(await this.saveAll())) {
        this.set({ kind: "failed", message: unsavedStop, info });
        return;
      }
      await this.client.install();
    } catch (failure) {
      this.set({ kind: "failed", message: errorText(failure), info });
    } finally {
      this.running = false;
    }
  }

  dismissNotice(): void {
    if (this.noticeTimer !== null) this.timers.clear(this.noticeTimer);
    this.noticeTimer = null;
    if (this.notice !== null) {
      this.notice = null;
      this.emit();
    }
  }

  private async startupCheck(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      const info = await this.client.check(true);
      if (info) {
        this.set({ kind: "found", info });
        this.announce(info);
      }
    } catch {
      // A quiet check: no network at start is no news.
    } finally {
      this.running = false;
    }
  }

  private announce(info: UpdateInfo): void {
    if (info.version === this.announced) return;
    this.announced = info.version;
    if (this.noticeTimer !== null) this.timers.clear(this.noticeTimer);
    this.notice = info;
    this.noticeTimer = this.timers.set(() => this.dismissNotice(), noticeLifetimeMs);
    this.emit();
  }

  private set(phase: UpdatePhase): void {
    this.phase = phase;
    this.emit();
  }

  private emit(): void {
    for (const listener of this.listeners) listener();
  }
}

/** The percentage shown while downloading, or null when it is not known. */
export function downloadPercent(progress: DownloadProgress | null): number | null {
  if (!progress || progress.total === null || progress.total <= 0) return null;
  return Math.min(100, Math.floor((progress.done / progress.total) * 100));
}
