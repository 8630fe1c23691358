// Reports an editor's text at most about once per pause in typing, and never
// later than a deadline after the first unreported change.

export const REPORT_DELAY_MS = 300;
export const REPORT_MAX_WAIT_MS = 2000;

export class FlushDebouncer {
  private idle: ReturnType<typeof setTimeout> | null = null;
  private deadline: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly run: () => void,
    private readonly delay = REPORT_DELAY_MS,
    private readonly maxWait = REPORT_MAX_WAIT_MS,
  ) {}

  /** Restarts the pause timer; starts the deadline timer (`wait` from now) only when it is not running yet. */
  schedule(wait = this.maxWait): void {
    if (this.idle !== null) clearTimeout(this.idle);
    this.idle = setTimeout(() => this.flush(), this.delay);
    if (this.deadline === null) this.deadline = setTimeout(() => this.flush(), Math.max(0, wait));
  }

  /** Runs now, but only when a report was scheduled. */
  flush(): void {
    const wasPending = this.idle !== null || this.deadline !== null;
    this.cancel();
    if (wasPending) this.run();
  }

  cancel(): void {
    if (this.idle !== null) clearTimeout(this.idle);
    if (this.deadline !== null) clearTimeout(this.deadline);
    this.idle = null;
    this.deadline = null;
  }
}
