// The records the recovery road reads from the desktop program, and the texts the dialogs
// build from them.
import type { DocumentSnapshot } from "../api/commands";
import { editorMode } from "../editor/sourceText";
import type { DraftRecord as WrittenDraft, EditorMode } from "../session/session";

export type { DraftAsset, EditorMode, SaveAttempt } from "../session/session";

/** A draft record as the desktop program keeps it: what a session wrote, stamped with its sequence. */
export interface DraftRecord extends Omit<WrittenDraft, "mode"> {
  sequence: number;
  mode: string;
}

export interface PendingSave {
  request: string;
  relativePath: string;
  documentId: string;
  kind: string;
  before: string | null;
  requested: string | null;
  current: string | null;
  currentState: string;
}

/** The first `count` characters; a surrogate pair is one character and never cut in half. */
export function firstCharacters(text: string, count: number): string {
  let units = 0;
  for (let seen = 0; seen < count && units < text.length; seen++) {
    const code = text.charCodeAt(units);
    units += code >= 0xd800 && code <= 0xdbff && units + 1 < text.length ? 2 : 1;
  }
  return text.slice(0, units);
}

export function pendingKindText(kind: string): string {
  if (kind === "delete") return "삭제";
  if (kind === "create") return "새 노트";
  return "수정";
}

export function currentUnreadable(save: Pick<PendingSave, "currentState">): boolean {
  return save.currentState.startsWith("unreadable");
}

export function currentStateText(save: Pick<PendingSave, "currentState">): string {
  if (save.currentState === "missing") return "파일이 사라졌습니다";
  if (currentUnreadable(save)) return `파일을 읽을 수 없습니다 (${save.currentState.slice(11)})`;
  return "파일이 바뀌었습니다";
}

export const pendingPreviewChars = 400;
export const draftPreviewChars = 500;

export function requestedPreview(save: PendingSave): string {
  return firstCharacters(save.requested ?? "(삭제)", pendingPreviewChars);
}

export function currentPreview(save: PendingSave): string {
  return firstCharacters(save.current ?? `(${currentStateText(save)})`, pendingPreviewChars);
}

export const recoveredError = "RECOVERED: 미저장 편집 내용을 복구했습니다. 확인 후 저장하세요.";
export const conflictError = "CONFLICT: 복구 기록 이후 원본이 변경되었거나 읽을 수 없습니다.";

/** What a recovered draft becomes: the fields of the document session made from it. */
export interface RecoveredSession {
  path: string;
  base: DocumentSnapshot;
  draft: string;
  mode: EditorMode;
  generation: number;
  blocked: boolean;
  error: string;
}

/**
 * The session a draft comes back as. `base` is the snapshot the draft is measured against
 * (the record's own base, or what the disk or the committed save says); `conflict` is true when
 * the file moved on since the draft was made or could not be read.
 */
export function recoveredSession(
  record: DraftRecord,
  base: DocumentSnapshot,
  conflict: boolean,
  previousGeneration: number | undefined,
): RecoveredSession {
  const clean = record.content === base.content;
  return {
    path: record.base.relativePath,
    base,
    draft: record.content,
    mode: editorMode(record.content),
    generation: (previousGeneration ?? 0) + 1,
    blocked: !clean,
    error: clean ? "" : conflict ? conflictError : recoveredError,
  };
}
