// Error text, error records and the error log shared by every part of the interface.

export interface CommandError {
  code: string;
  message: string;
  retryable: boolean;
}

export interface ErrorRecord {
  at: number;
  stage: string;
  code: string;
  message: string;
}

const fallbackText = "파일 작업에 실패했습니다. 다시 시도하세요.";
export const errorLogLimit = 10;

export function errorText(failure: unknown): string {
  if (failure !== null && typeof failure === "object" && "message" in failure) {
    return String((failure as { message: unknown }).message);
  }
  return fallbackText;
}

export function errorRecord(stage: string, failure: unknown, now: number = Date.now()): ErrorRecord {
  const code =
    failure !== null && typeof failure === "object" && "code" in failure
      ? String((failure as { code: unknown }).code)
      : "UNKNOWN";
  return { at: now, stage, code, message: errorText(failure) };
}

/** Newest first, at most ten. */
export function withError(log: readonly ErrorRecord[], record: ErrorRecord): ErrorRecord[] {
  return [record, ...log].slice(0, errorLogLimit);
}
