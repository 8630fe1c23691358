// One open note: the text in the editor beside the snapshot last read or saved.
import type { DocumentSnapshot } from "../api/commands";
import { editorMode } from "../editor/sourceText";

export type EditorMode = "rich" | "source";

export interface DocumentSession {
  draftId: string;
  draftError: string;
  snapshot: DocumentSnapshot;
  draft: string;
  mode: EditorMode;
  generation: number;
  saving: boolean;
  editorPending: boolean;
  error: string;
  blocked: boolean;
}

/** The save a session is making; its id is the request id, so a retry without edits is the same request. */
export interface SaveAttempt {
  id: string;
  draft: string;
  revision: string;
}

export interface DraftAsset {
  path: string;
  bytes: number[];
}

export interface DraftRecord {
  draftId: string;
  base: DocumentSnapshot;
  content: string;
  mode: EditorMode;
  assets: DraftAsset[];
  pendingSave: SaveAttempt | null;
}

export function newSession(snapshot: DocumentSnapshot, generation = 0): DocumentSession {
  return {
    draftId: crypto.randomUUID(),
    draftError: "",
    snapshot,
    draft: snapshot.content,
    mode: editorMode(snapshot.content),
    generation,
    saving: false,
    editorPending: false,
    error: "",
    blocked: false,
  };
}

export function isDirty(session: DocumentSession): boolean {
  return session.editorPending || session.draft !== session.snapshot.content;
}

/** The kept attempt while it still describes what would be saved now, else a fresh one. */
export function attemptFor(kept: SaveAttempt | undefined, session: DocumentSession): SaveAttempt {
  if (kept && kept.draft === session.draft && kept.revision === session.snapshot.revision) return kept;
  return { id: crypto.randomUUID(), draft: session.draft, revision: session.snapshot.revision };
}

/** "CODE: message" of a failure; a failure without a code counts as an I/O error. */
export function failureText(failure: unknown, message: string): string {
  const code =
    failure !== null && typeof failure === "object" && "code" in failure && typeof failure.code === "string" && failure.code
      ? failure.code
      : "IO_ERROR";
  return `${code}: ${message}`;
}

/** The banner shows an error without its leading code. */
export function errorWithoutCode(error: string): string {
  return error.replace(/^[A-Z_]+: /, "");
}
