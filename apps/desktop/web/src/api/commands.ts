// The command client: every call of the interface to the desktop program goes through here.
import { toBase64, fromBase64 } from "./base64";
import { nativeBridge, insideShell } from "./bridge";

export type ProgressCallback<T> = (message: T) => void;

const notInShell = "폴더 편집은 데스크톱 앱에서 사용할 수 있습니다.";
const noShellFailure = { code: "UNAVAILABLE", message: "데스크톱 앱에서만 사용할 수 있습니다.", retryable: false };

export async function call<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw noShellFailure;
  return (await bridge.invoke(cmd, args)) as T;
}

/** A call with a progress channel passed as "onProgress"; messages reach the callback in the order sent. */
export async function callWithProgress<T, P>(
  cmd: string,
  args: Record<string, unknown>,
  onProgress: ProgressCallback<P>,
): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) throw noShellFailure;
  const channel = bridge.openChannel((message) => onProgress(message as P));
  try {
    return (await bridge.invoke(cmd, { ...args, onProgress: channel })) as T;
  } finally {
    bridge.closeChannel(channel);
  }
}

export interface VaultInfo {
  vaultId: string;
  name: string;
}

export interface DocumentSnapshot {
  vaultId: string;
  documentId: string;
  relativePath: string;
  revision: string;
  content: string;
  modifiedAt?: number;
}

export interface VaultEntry {
  path: string;
  name: string;
  directory: boolean;
}

export interface StateHealth {
  state: "ok" | "damaged" | "unsupported";
  message?: string;
  quarantined: string[];
  lostOnReset: string[];
}

export type SearchMode = "keyword" | "semantic" | "hybrid";

export const core = {
  restore: async (): Promise<VaultInfo | null> => (insideShell() ? call("restore_folder") : null),
  checkpoint: (record: { base: { vaultId: string } } & Record<string, unknown>) =>
    call<null>("checkpoint_draft", { vaultId: record.base.vaultId, record }),
  drafts: (vaultId: string) => call<unknown[]>("list_drafts", { vaultId }),
  stateHealth: (vaultId: string) => call<StateHealth>("state_health", { vaultId }),
  resetState: (vaultId: string) => call<unknown>("reset_state", { vaultId }),
  staleVaults: () => call<unknown[]>("stale_vaults"),
  removeStaleVaults: (vaultIds: string[]) => call<unknown[]>("remove_stale_vaults", { vaultIds }),
  pendingSaves: (vaultId: string) => call<unknown[]>("pending_saves", { vaultId }),
  resolvePendingSave: (vaultId: string, request: string, resolution: "keep-current" | "apply-requested") =>
    call<DocumentSnapshot | null>("resolve_pending_save", { vaultId, request, resolution }),
  discardDraft: (vaultId: string, id: string, sequence: number) => call<null>("discard_draft", { vaultId, id, sequence }),
  savedAttempt: (vaultId: string, path: string, attempt: unknown) =>
    call<DocumentSnapshot | null>("saved_attempt", { vaultId, path, attempt }),
  open: async (previousVaultId: string | null = null): Promise<VaultInfo | null> => {
    if (!insideShell()) throw { code: "UNAVAILABLE", message: notInShell, retryable: false };
    return call("open_folder", { previousVaultId });
  },
  list: (vaultId: string, path: string) => call<VaultEntry[]>("list_folder", { vaultId, path }),
  read: (vaultId: string, path: string) => call<DocumentSnapshot>("read_note", { vaultId, path }),
  mutate: (vaultId: string, requestId: string, path: string, expectedRevision: string | null, content: string | null) =>
    call<DocumentSnapshot | null>("mutate_note", { vaultId, requestId, path, expectedRevision, content }),
  putImage: (vaultId: string, document: string, path: string, bytes: Uint8Array) =>
    call<null>("put_image", { vaultId, document, path, bytes: toBase64(bytes) }),
  readImage: async (vaultId: string, document: string, path: string): Promise<Uint8Array> =>
    fromBase64(await call<string>("read_image", { vaultId, document, path })),
  search: (vaultId: string, query: string, mode: SearchMode = "keyword") =>
    call<unknown>("search_notes", { vaultId, query, mode }),
  modelStatus: () => call<unknown>("model_status"),
  judgeStatus: () => call<unknown>("judge_status"),
  installJudge: (onProgress: ProgressCallback<unknown>) => callWithProgress<unknown, unknown>("install_judge", {}, onProgress),
  removeJudge: () => call<unknown>("remove_judge"),
  externalCheckStatus: () => call<unknown>("external_check_status"),
  saveExternalCheck: (enabled: boolean, model: string, key?: string | null) =>
    call<unknown>("save_external_check", { enabled, model, key: key ?? null }),
  verifyExternalKey: (key?: string | null) => call<null>("verify_external_key", { key: key ?? null }),
  installModel: (onProgress: ProgressCallback<unknown>) => callWithProgress<unknown, unknown>("install_model", {}, onProgress),
  removeModel: () => call<unknown>("remove_model"),
  embedVault: (vaultId: string, onProgress: ProgressCallback<unknown>, fresh = false) =>
    callWithProgress<unknown, unknown>("embed_vault", { vaultId, fresh }, onProgress),
  pauseEmbedding: (vaultId: string) => call<null>("pause_embedding", { vaultId }),
  reconcile: (vaultId: string, onProgress: ProgressCallback<unknown>) =>
    callWithProgress<unknown, unknown>("reconcile_vault", { vaultId }, onProgress),
  rebuildIndex: (vaultId: string, onProgress: ProgressCallback<unknown>) =>
    callWithProgress<unknown, unknown>("rebuild_index", { vaultId }, onProgress),
  indexOverview: (vaultId: string) => call<unknown>("index_overview", { vaultId }),
};

export const agents = {
  available: insideShell,
  report: (vaultId: string, inbox: string) => call<unknown>("agent_report", { vaultId, inbox }),
  connect: (vaultId: string, inbox: string, skill: boolean, mcp: boolean) =>
    call<unknown>("agent_connect", { vaultId, inbox, skill, mcp }),
  disconnect: (vaultId: string, inbox: string, skill: boolean, mcp: boolean) =>
    call<unknown>("agent_disconnect", { vaultId, inbox, skill, mcp }),
};

/** The shell's own calls beside the named commands. */
export const shell = {
  closeWindow: () => call<null>("shell_close_window"),
  openUrl: async (url: string): Promise<void> => {
    if (!/^https?:\/\//i.test(url)) return;
    if (insideShell()) {
      await call<null>("shell_open_url", { url });
    } else {
      window.open(url, "_blank", "noopener,noreferrer");
    }
  },
  onCloseRequested: (listener: () => void): (() => void) => nativeBridge()?.onCloseRequested(listener) ?? (() => {}),
};
