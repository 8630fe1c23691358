// Texts of the settings dialog computed from records: sizes, stale-folder rows, log times.

export interface StaleVault {
  vaultId: string;
  root: string;
  reason: string;
  lastOpened: number;
  stateBytes: number;
  indexBytes: number;
}

const mebibyte = 1_048_576;
const dayMs = 86_400_000;
const two = (value: number) => String(value).padStart(2, "0");

/** Whole megabytes, as the model rows and downloads show them: "118MB". */
export function wholeMegabytes(bytes: number): string {
  return `${Math.round(bytes / mebibyte)}MB`;
}

/** One decimal, as the storage rows show them: "1.5 MB". */
export function decimalMegabytes(bytes: number): string {
  return `${(bytes / mebibyte).toFixed(1)} MB`;
}

/** Whole days since a time, never below 0 (a clock set back gives 0, not a negative age). */
export function daysSince(at: number, now: number): number {
  return Math.max(0, Math.floor((now - at) / dayMs));
}

const staleBytes = (record: StaleVault) => record.stateBytes + record.indexBytes;

/** The storage row's status: "없음", or "2개 · 1.5 MB". */
export function staleSummary(records: readonly StaleVault[]): string {
  if (records.length === 0) return "없음";
  const total = records.reduce((sum, record) => sum + staleBytes(record), 0);
  return `${records.length}개 · ${decimalMegabytes(total)}`;
}

/** One stale record's line under its path: "없음 · 마지막 사용 3일 전 · 0.2 MB". */
export function staleLine(record: StaleVault, now: number): string {
  const reason = record.reason === "replaced" ? "다른 폴더로 바뀜" : "없음";
  return `${reason} · 마지막 사용 ${daysSince(record.lastOpened, now)}일 전 · ${decimalMegabytes(staleBytes(record))}`;
}

/** Keeps every record the removal's answer does not name (reopened meanwhile, or refused). */
export function withoutRemoved(records: readonly StaleVault[], removed: readonly { vaultId: string }[]): StaleVault[] {
  const gone = new Set(removed.map((record) => record.vaultId));
  return records.filter((record) => !gone.has(record.vaultId));
}

/** An error record's time in the log: local time on a 24-hour clock. */
export function logTime(at: number): string {
  const d = new Date(at);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

/** "내려받는 중 12MB / 118MB". */
export function downloadText(progress: { done: number; total: number }): string {
  return `내려받는 중 ${wholeMegabytes(progress.done)} / ${wholeMegabytes(progress.total)}`;
}
