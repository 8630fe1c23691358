// Bringing a draft of the last run back as a document session.
import type { DocumentSnapshot } from "../api/commands";
import type { SessionImageStore } from "../editor/imageStore";
import { imageReferences } from "../markdown/imageReferences";
import { recoveredSession, type DraftAsset, type DraftRecord, type RecoveredSession, type SaveAttempt } from "./records";

/** The calls recovery makes of the desktop program. */
export interface RecoveryClient {
  savedAttempt(vaultId: string, path: string, attempt: SaveAttempt): Promise<DocumentSnapshot | null>;
  read(vaultId: string, path: string): Promise<DocumentSnapshot>;
  discardDraft(vaultId: string, id: string, sequence: number): Promise<null>;
  readImage(vaultId: string, document: string, path: string): Promise<Uint8Array>;
}

/** What recovery needs of the open notes' sessions. */
export interface SessionsForRecovery {
  /** An input-method composition is open or a save is running: recovery waits for the user. */
  inputBusy(): boolean;
  /** Asks the editor to deliver its pending input; false when it refuses. */
  flush(): Promise<boolean>;
  isDirty(path: string): boolean;
  generationOf(path: string): number | undefined;
  imageStore(path: string): SessionImageStore;
  /**
   * Makes a session (under a new draft id) from `session` and writes its checkpoint, then runs
   * `afterCheckpoint`; only when that resolves true is the session installed, made active and its
   * folder selected. Resolves whether it was installed; a failed checkpoint rejects.
   */
  adoptSession(session: RecoveredSession, afterCheckpoint: () => Promise<boolean>): Promise<boolean>;
}

/**
 * The snapshot the draft is compared with, and whether the file moved on since the draft began.
 * A save that was in flight at the crash may have reached the disk; then its snapshot is the base.
 * A failed check is not an error: the draft comes back as a conflict.
 */
export async function settleBase(
  client: RecoveryClient,
  record: DraftRecord,
): Promise<{ base: DocumentSnapshot; conflict: boolean }> {
  const { vaultId, relativePath } = record.base;
  let base = record.base;
  let conflict = false;
  if (record.pendingSave) {
    try {
      const saved = await client.savedAttempt(vaultId, relativePath, record.pendingSave);
      if (saved) base = saved;
    } catch {
      conflict = true;
    }
  }
  try {
    const disk = await client.read(vaultId, relativePath);
    if (disk.documentId === base.documentId && disk.content === record.content) base = disk;
    else if (disk.revision !== base.revision) conflict = true;
  } catch {
    conflict = true;
  }
  return { base, conflict };
}

/** Puts the draft's images the store lacks back in, unsaved, so the next save writes them. */
export async function restoreAssets(store: SessionImageStore, assets: readonly DraftAsset[]): Promise<void> {
  for (const asset of assets) {
    if (store.get(asset.path)) continue;
    const bytes = Uint8Array.from(asset.bytes);
    await store.add({ name: asset.path, size: bytes.length, arrayBuffer: async () => bytes.buffer }, asset.path, false);
  }
}

const imagesShown = 30;

/** Reads the vault's images the text names into the store, so the rich editor shows them; a failure leaves one missing. */
export async function loadImages(
  client: Pick<RecoveryClient, "readImage">,
  store: SessionImageStore,
  vaultId: string,
  path: string,
  text: string,
): Promise<void> {
  for (const image of imageReferences(text).slice(0, imagesShown)) {
    if (/^[A-Za-z]+:/.test(image) || image.startsWith("/") || store.get(image)) continue;
    try {
      const bytes = await client.readImage(vaultId, path, image);
      await store.add({ name: image.slice(image.lastIndexOf("/") + 1), size: bytes.length, arrayBuffer: async () => bytes.slice().buffer }, image);
    } catch {
      // An image that cannot be read shows as missing; the note is recovered anyway.
    }
  }
}

export type RecoverOutcome = "recovered" | "stopped";

/**
 * Steps after the guards: settle the base, make the session, restore its images, write its
 * checkpoint, and only then discard the old record, so a crash in between leaves a draft behind.
 */
export async function recoverDraft(
  client: RecoveryClient,
  sessions: SessionsForRecovery,
  record: DraftRecord,
): Promise<RecoverOutcome> {
  const { base, conflict } = await settleBase(client, record);
  const path = record.base.relativePath;
  const session = recoveredSession(record, base, conflict, sessions.generationOf(path));
  await restoreAssets(sessions.imageStore(path), record.assets);
  const installed = await sessions.adoptSession(session, async () => {
    await client.discardDraft(record.base.vaultId, record.draftId, record.sequence);
    return sessions.flush();
  });
  if (!installed) return "stopped";
  if (session.mode === "rich") void loadImages(client, sessions.imageStore(path), record.base.vaultId, path, session.draft);
  return "recovered";
}
