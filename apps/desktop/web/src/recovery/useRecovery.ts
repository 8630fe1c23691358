// The health road of an opened folder and the actions behind the recovery dialogs.
// State health comes first: with a damaged state nothing else is read. Pending saves come
// before drafts, because resolving one can leave a draft behind.
import { useCallback, useMemo, useRef, useState } from "react";
import { core, type StateHealth, type VaultInfo } from "../api/commands";
import { errorText } from "../api/errors";
import { recoverDraft, type SessionsForRecovery } from "./recover";
import type { DraftRecord, PendingSave } from "./records";

export type RecoveryDialog = "damaged" | "review" | "drafts" | null;

export interface RecoveryState {
  health: StateHealth | null;
  pendingSaves: PendingSave[];
  drafts: DraftRecord[];
  dialog: RecoveryDialog;
}

export const noRecovery: RecoveryState = { health: null, pendingSaves: [], drafts: [], dialog: null };

export const dirtyDraftMessage = "이 파일에 편집 중인 내용이 있습니다. 먼저 저장하거나 복사해 보관하세요.";

/** The shell's pieces the recovery actions share. */
export interface RecoveryHost {
  vault(): VaultInfo | null;
  busy(): boolean;
  setBusy(busy: boolean): void;
  setMessage(message: string): void;
  sessions: SessionsForRecovery;
  /** Index work after a reset (a rebuild) and after the last pending save is settled (a reconcile). */
  startRebuild(vault: VaultInfo): void;
  startReconcile(vault: VaultInfo): void;
}

export interface Recovery extends RecoveryState {
  /** Walks the road for `vault`; a failed call rejects and leaves what was read so far. */
  walk(vault: VaultInfo): Promise<void>;
  clear(): void;
  show(dialog: RecoveryDialog): void;
  reset(): Promise<void>;
  resolve(save: PendingSave, resolution: "keep-current" | "apply-requested"): Promise<void>;
  recover(record: DraftRecord): Promise<void>;
  discard(record: DraftRecord): Promise<void>;
}

export function useRecovery(host: RecoveryHost): Recovery {
  const [state, setState] = useState<RecoveryState>(noRecovery);
  const hostRef = useRef(host);
  hostRef.current = host;

  const walk = useCallback(async (vault: VaultInfo) => {
    const health = await core.stateHealth(vault.vaultId);
    if (health.state !== "ok") {
      setState({ health, pendingSaves: [], drafts: [], dialog: "damaged" });
      return;
    }
    setState((s) => ({ ...s, health: null, dialog: s.dialog === "damaged" ? null : s.dialog }));
    const pendingSaves = (await core.pendingSaves(vault.vaultId)) as PendingSave[];
    setState((s) => ({ ...s, pendingSaves, dialog: pendingSaves.length > 0 ? "review" : s.dialog }));
    const drafts = (await core.drafts(vault.vaultId)) as DraftRecord[];
    setState((s) => ({
      ...s,
      drafts,
      dialog: pendingSaves.length === 0 && drafts.length > 0 ? "drafts" : s.dialog,
    }));
  }, []);

  const clear = useCallback(() => setState(noRecovery), []);

  /** Opening a dialog starts it without an old message; closing one leaves the message to the error dialog. */
  const show = useCallback((dialog: RecoveryDialog) => {
    if (dialog) hostRef.current.setMessage("");
    setState((s) => ({ ...s, dialog }));
  }, []);

  /** Runs `work` under the shell's busy flag; a failure becomes the shell's message. */
  const exclusive = useCallback(async (work: (vault: VaultInfo) => Promise<void>) => {
    const h = hostRef.current;
    const vault = h.vault();
    if (!vault || h.busy()) return;
    h.setBusy(true);
    try {
      await work(vault);
    } catch (failure) {
      h.setMessage(errorText(failure));
    } finally {
      h.setBusy(false);
    }
  }, []);

  const reset = useCallback(
    () =>
      exclusive(async (vault) => {
        await core.resetState(vault.vaultId);
        setState((s) => ({ ...s, health: null, dialog: null }));
        hostRef.current.startRebuild(vault);
        await walk(vault);
      }),
    [exclusive, walk],
  );

  const resolve = useCallback(
    (save: PendingSave, resolution: "keep-current" | "apply-requested") =>
      exclusive(async (vault) => {
        await core.resolvePendingSave(vault.vaultId, save.request, resolution);
        const pendingSaves = (await core.pendingSaves(vault.vaultId)) as PendingSave[];
        setState((s) => ({ ...s, pendingSaves }));
        if (pendingSaves.length > 0) return;
        // The review gives way to the drafts in one step, so the page never sits without a dialog in between.
        let drafts: DraftRecord[] | null = null;
        try {
          drafts = (await core.drafts(vault.vaultId)) as DraftRecord[];
        } finally {
          const listed = drafts;
          setState((s) => ({
            ...s,
            drafts: listed ?? s.drafts,
            dialog: listed && listed.length > 0 ? "drafts" : s.dialog === "review" ? null : s.dialog,
          }));
        }
        hostRef.current.startReconcile(vault);
      }),
    [exclusive],
  );

  const recover = useCallback(async (record: DraftRecord) => {
    const h = hostRef.current;
    if (!h.vault() || h.busy() || h.sessions.inputBusy()) return;
    if (!(await h.sessions.flush())) return;
    if (h.sessions.isDirty(record.base.relativePath)) {
      h.setMessage(dirtyDraftMessage);
      return;
    }
    await exclusive(async () => {
      const outcome = await recoverDraft(core, hostRef.current.sessions, record);
      if (outcome !== "recovered") return;
      setState((s) => ({
        ...s,
        drafts: s.drafts.filter((d) => d.draftId !== record.draftId),
        dialog: s.dialog === "drafts" ? null : s.dialog,
      }));
      hostRef.current.setMessage("");
    });
  }, [exclusive]);

  const discard = useCallback(async (record: DraftRecord) => {
    const vault = hostRef.current.vault();
    if (!vault) return;
    try {
      await core.discardDraft(vault.vaultId, record.draftId, record.sequence);
      setState((s) => ({ ...s, drafts: s.drafts.filter((d) => d.draftId !== record.draftId) }));
    } catch (failure) {
      hostRef.current.setMessage(errorText(failure));
    }
  }, []);

  return useMemo(
    () => ({ ...state, walk, clear, show, reset, resolve, recover, discard }),
    [state, walk, clear, show, reset, resolve, recover, discard],
  );
}
