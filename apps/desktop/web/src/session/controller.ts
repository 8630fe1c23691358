// The notes open in the window and the road from an edit to a saved file: every change
// becomes a crash-recovery draft at once, a save writes the draft with its pending-save
// marker, the new images, then the note itself with an idempotent request.
import type { DocumentSnapshot, VaultInfo } from "../api/commands";
import { errorText } from "../api/errors";
import { SessionImageStore } from "../editor/imageStore";
import { editorMode } from "../editor/sourceText";
import { imageReferences } from "../markdown/imageReferences";
import { checkedNoteName, fileNameError, newNotePath } from "./fileName";
import { DraftWriter, type StampedRecord } from "./draftWriter";
import {
  attemptFor,
  failureText,
  isDirty,
  newSession,
  type DocumentSession,
  type DraftRecord,
  type SaveAttempt,
} from "./session";

/** The commands the sessions use (the command client's methods of the same names). */
export interface SessionsClient {
  checkpoint(record: StampedRecord): Promise<unknown>;
  read(vaultId: string, path: string): Promise<DocumentSnapshot>;
  mutate(
    vaultId: string,
    requestId: string,
    path: string,
    expectedRevision: string | null,
    content: string | null,
  ): Promise<DocumentSnapshot | null>;
  putImage(vaultId: string, document: string, path: string, bytes: Uint8Array): Promise<unknown>;
  readImage(vaultId: string, document: string, path: string): Promise<Uint8Array>;
}

/** What the shell lends the sessions. */
export interface SessionsHost {
  /** The sidebar re-lists its folders. */
  refresh(): void;
  /** Opening a folder (the shell's road, with its own dialogs). */
  openFolder(): void;
  /** A shell dialog that keeps automatic saving off is open (folder reload, recovery, ...). */
  holdsAutoSave(): boolean;
  autoSave(): boolean;
  writeClipboard(text: string): Promise<void>;
  closeWindow(): Promise<unknown>;
}

/** The handle of the mounted editor (both editors offer these; the rest is optional). */
export interface EditorControl {
  flush(): boolean;
  pending(): boolean;
  discard(): void;
  reveal?(text: string): void;
  currentLine?(): number;
  jumpToLine?(line: number): void;
}

export interface DeleteTarget {
  path: string;
  revision: string;
  dirty: boolean;
}

export interface SessionsState {
  vault: VaultInfo | null;
  sessions: ReadonlyMap<string, DocumentSession>;
  activePath: string | null;
  selectedFolder: string;
  busy: boolean;
  composing: boolean;
  message: string;
  newNoteOpen: boolean;
  deleteTarget: DeleteTarget | null;
  rereadOpen: boolean;
  closeRequested: boolean;
  closeError: string;
}

/** The paths of the notes with unsaved edits (the sidebar marks them). */
export function dirtyPathsOf(state: SessionsState): string[] {
  return [...state.sessions.values()].filter(isDirty).map((s) => s.snapshot.relativePath);
}

export interface OpenOptions {
  force?: boolean;
  preserveMode?: boolean;
  keepFolder?: boolean;
}

export const autoSaveDelayMs = 5_000;
export const idleCheckMs = 20;
export const idleDeadlineMs = 2_000;

export const texts = {
  noSaveResult: "저장 결과가 없습니다. 다시 열어 확인하세요.",
  noCreateResult: "파일 생성 결과를 확인하지 못했습니다.",
  stillSaving: "저장이 아직 진행 중입니다. 잠시 후 다시 시도하세요.",
  typedWhileReading: "파일을 읽는 동안 추가로 입력한 내용이 있어 다시 읽기를 중지했습니다.",
  copyFailed: "클립보드에 복사하지 못했습니다.",
  closeUnguarded: "창 닫기 보호를 연결하지 못했습니다. 내용을 복사한 뒤 종료하세요.",
  closeFailed: "창을 닫지 못했습니다.",
  saveFirst: "저장하지 못한 파일을 먼저 확인하세요.",
} as const;

const imageLimit = 30;

function folderOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

function isExternalImage(path: string): boolean {
  return /^[A-Za-z]+:/.test(path) || path.startsWith("/");
}

export class SessionsController {
  private current: SessionsState = {
    vault: null,
    sessions: new Map(),
    activePath: null,
    selectedFolder: "",
    busy: false,
    composing: false,
    message: "",
    newNoteOpen: false,
    deleteTarget: null,
    rereadOpen: false,
    closeRequested: false,
    closeError: "",
  };
  private readonly listeners = new Set<() => void>();
  private readonly writer: DraftWriter;
  private readonly saves = new Map<string, Promise<void>>();
  private readonly attempts = new Map<string, SaveAttempt>();
  private readonly stores = new Map<string, SessionImageStore>();
  private loads = 0;
  private idleRequests = 0;
  private deferred: (() => void) | null = null;
  private editor: EditorControl | null = null;
  private autoSaveTimer: ReturnType<typeof setTimeout> | null = null;
  private closeConfirmed = false;
  private host: SessionsHost = {
    refresh: () => {},
    openFolder: () => {},
    holdsAutoSave: () => false,
    autoSave: () => false,
    writeClipboard: (text) => navigator.clipboard.writeText(text),
    closeWindow: async () => {},
  };

  constructor(private readonly client: SessionsClient) {
    this.writer = new DraftWriter((record) => client.checkpoint(record));
  }

  // ---- the store React reads ----

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  get state(): SessionsState {
    return this.current;
  }

  connect(host: Partial<SessionsHost>): void {
    this.host = { ...this.host, ...host };
  }

  private set(change: Partial<SessionsState>): void {
    const before = this.current;
    this.current = { ...before, ...change };
    if (
      before.sessions !== this.current.sessions ||
      before.composing !== this.current.composing ||
      before.busy !== this.current.busy ||
      this.dialogOpen(before) !== this.dialogOpen(this.current)
    ) {
      this.rescheduleAutoSave();
    }
    for (const listener of [...this.listeners]) listener();
  }

  setVault = (vault: VaultInfo | null): void => this.set({ vault });
  setBusy = (busy: boolean): void => this.set({ busy });
  setMessage = (message: string): void => this.set({ message });
  selectFolder = (selectedFolder: string): void => this.set({ selectedFolder });

  session(path: string | null | undefined): DocumentSession | undefined {
    return path ? this.current.sessions.get(path) : undefined;
  }

  get activePath(): string | null {
    return this.current.activePath;
  }

  get dirtyPaths(): string[] {
    return dirtyPathsOf(this.current);
  }

  /** True while any save runs. */
  get saving(): boolean {
    return this.saves.size > 0;
  }

  // ---- the editor ----

  setEditor = (editor: EditorControl | null): void => {
    this.editor = editor;
  };

  get editorControl(): EditorControl | null {
    return this.editor;
  }

  /** Delivers the editor's pending input now; no editor counts as success. */
  flushEditor(): boolean {
    return this.editor ? this.editor.flush() : true;
  }

  /** Shows a text in the rich editor (its find panel holds the match). */
  revealInEditor(text: string): void {
    this.editor?.reveal?.(text);
  }

  editorChanged(path: string, text: string): void {
    this.update(path, (s) => ({ ...s, draft: text, editorPending: false }));
  }

  editorPending(path: string, pending: boolean): void {
    this.update(path, (s) => (s.editorPending === pending ? s : { ...s, editorPending: pending }));
  }

  setComposing = (composing: boolean): void => {
    if (this.current.composing === composing) return;
    this.set({ composing });
    if (!composing && this.deferred) {
      const action = this.deferred;
      this.deferred = null;
      setTimeout(action, 0);
    }
  };

  /** Mod+S during a composition: a forced save of the active note once it ends. */
  saveAfterComposition(): void {
    const path = this.current.activePath;
    this.deferred = () => void this.save(path, true);
  }

  imageStore(path: string): SessionImageStore {
    let store = this.stores.get(path);
    if (!store) {
      store = new SessionImageStore();
      this.stores.set(path, store);
    }
    return store;
  }

  // ---- sessions and checkpoints ----

  private replaceSessions(change: (sessions: Map<string, DocumentSession>) => void, extra: Partial<SessionsState> = {}): void {
    const sessions = new Map(this.current.sessions);
    change(sessions);
    this.set({ sessions, ...extra });
  }

  /** The one step every change of a session goes through; a new text or snapshot is checkpointed. */
  private update(path: string, change: (session: DocumentSession) => DocumentSession): DocumentSession | undefined {
    const before = this.current.sessions.get(path);
    if (!before) return undefined;
    const after = change(before);
    if (after === before) return before;
    this.replaceSessions((sessions) => sessions.set(path, after));
    if (after.draftId === before.draftId && (after.draft !== before.draft || after.snapshot !== before.snapshot)) {
      this.checkpoint(after).catch(() => {});
    }
    return after;
  }

  private record(session: DocumentSession, clean: boolean): DraftRecord {
    const path = session.snapshot.relativePath;
    if (clean) {
      return { draftId: session.draftId, base: session.snapshot, content: session.snapshot.content, mode: session.mode, assets: [], pendingSave: null };
    }
    const store = this.stores.get(path);
    const assets = (store?.all() ?? [])
      .filter((image) => !image.persisted && session.draft.includes(image.path))
      .map((image) => ({ path: image.path, bytes: Array.from(image.bytes) }));
    return {
      draftId: session.draftId,
      base: session.snapshot,
      content: session.draft,
      mode: session.mode,
      assets,
      pendingSave: this.attempts.get(path) ?? null,
    };
  }

  /** Writes the session's draft record (or its clean record, which clears it); failures are kept and rethrown. */
  async checkpoint(session: DocumentSession, clean = false): Promise<void> {
    const path = session.snapshot.relativePath;
    const same = () => this.current.sessions.get(path)?.draftId === session.draftId;
    try {
      await this.writer.write(this.record(session, clean));
    } catch (failure) {
      if (same()) this.update(path, (s) => ({ ...s, draftError: errorText(failure) }));
      throw failure;
    }
    if (same()) this.update(path, (s) => (s.draftError ? { ...s, draftError: "" } : s));
  }

  /** Puts a session made elsewhere (recovery) in place and writes its draft record. */
  async adoptSession(session: DocumentSession, options: { activate?: boolean } = {}): Promise<void> {
    const path = session.snapshot.relativePath;
    this.replaceSessions((sessions) => sessions.set(path, session), options.activate ? { activePath: path } : {});
    await this.checkpoint(session);
  }

  activate(path: string | null): void {
    if (this.current.activePath !== path) this.set({ activePath: path });
  }

  // ---- saving ----

  save(path: string | null = this.current.activePath, force = false): Promise<void> {
    if (!this.current.vault || !path) return Promise.resolve();
    if (this.current.composing) {
      if (force) this.deferred = () => void this.save(path, true);
      return Promise.resolve();
    }
    if (force && path === this.current.activePath && !this.flushEditor()) return Promise.resolve();
    const running = this.saves.get(path);
    if (running) {
      if (!force) return running;
      return running.then(() => {
        const session = this.session(path);
        if (session && isDirty(session) && !session.blocked) return this.save(path, true);
      });
    }
    const session = this.session(path);
    if (!session || session.editorPending || !isDirty(session)) return Promise.resolve();
    if (session.blocked && (!force || session.error.startsWith("CONFLICT:"))) return Promise.resolve();
    const attempt = attemptFor(this.attempts.get(path), session);
    this.attempts.set(path, attempt);
    const vault = this.current.vault;
    const run = this.runSave(vault, path, attempt).finally(() => {
      if (this.saves.get(path) === run) this.saves.delete(path);
      // Nothing about the sessions may have changed, but idle waiters and the close guard look at this.
      this.set({});
    });
    this.saves.set(path, run);
    return run;
  }

  private async runSave(vault: VaultInfo, path: string, attempt: SaveAttempt): Promise<void> {
    const saving = this.update(path, (s) => ({ ...s, saving: true, error: "" }))!;
    try {
      await this.checkpoint(saving);
      const store = this.stores.get(path);
      for (const image of store?.all() ?? []) {
        if (image.persisted || !attempt.draft.includes(image.path)) continue;
        await this.client.putImage(vault.vaultId, path, image.path, image.bytes);
        image.persisted = true;
      }
      const saved = await this.client.mutate(vault.vaultId, attempt.id, path, attempt.revision, attempt.draft);
      if (!saved) throw { message: texts.noSaveResult };
      if (this.attempts.get(path) === attempt) this.attempts.delete(path);
      this.update(path, (s) =>
        s.draftId === saving.draftId ? { ...s, snapshot: saved, saving: false, error: "", blocked: false } : s,
      );
    } catch (failure) {
      this.update(path, (s) => ({ ...s, saving: false, blocked: true, error: failureText(failure, errorText(failure)) }));
    }
  }

  /** True when every note is saved and every draft record written. */
  async saveAll(): Promise<boolean> {
    if (!this.flushEditor()) return false;
    await Promise.all([...this.current.sessions.keys()].map((path) => this.save(path, true)));
    try {
      await this.writer.flush();
    } catch {
      return false;
    }
    return [...this.current.sessions.values()].every((s) => !isDirty(s) && !s.saving && !s.draftError);
  }

  /** Drops the editor's pending input and clears every session's draft record. */
  async discardAll(): Promise<void> {
    this.editor?.discard();
    await Promise.all([...this.current.sessions.values()].map((s) => this.checkpoint(s, true)));
  }

  /** Waits for every draft write in flight. */
  waitForDrafts(): Promise<void> {
    return this.writer.flush();
  }

  // ---- automatic saving ----

  private dialogOpen(state: SessionsState): boolean {
    return state.newNoteOpen || state.deleteTarget !== null || state.rereadOpen || state.closeRequested;
  }

  /** Restarts the 5 s timer; call it when something the timer depends on changed elsewhere. */
  rescheduleAutoSave = (): void => {
    if (this.autoSaveTimer) clearTimeout(this.autoSaveTimer);
    this.autoSaveTimer = null;
    const now = this.current;
    if (!now.vault || now.composing || now.busy || this.dialogOpen(now) || this.host.holdsAutoSave() || !this.host.autoSave()) return;
    if (![...now.sessions.values()].some((s) => isDirty(s) && !s.blocked)) return;
    this.autoSaveTimer = setTimeout(() => {
      this.autoSaveTimer = null;
      for (const session of this.current.sessions.values()) {
        if (isDirty(session) && !session.blocked) void this.save(session.snapshot.relativePath, false);
      }
    }, autoSaveDelayMs);
  };

  // ---- waiting for idle ----

  /** Runs the action once no composition is open and (unless duringSave) no save runs; gives up after 2 s. */
  runWhenIdle(action: () => void, options: { duringSave?: boolean } = {}): Promise<boolean> {
    const request = ++this.idleRequests;
    const deadline = Date.now() + idleDeadlineMs;
    return new Promise((done) => {
      const check = () => {
        if (request !== this.idleRequests) return done(false);
        const waiting = this.current.composing || (!options.duringSave && this.saves.size > 0);
        if (!waiting && this.flushEditor()) {
          action();
          return done(true);
        }
        if (Date.now() >= deadline) {
          if (!this.current.composing) this.setMessage(texts.stillSaving);
          return done(false);
        }
        setTimeout(check, idleCheckMs);
      };
      check();
    });
  }

  // ---- opening ----

  async openNote(path: string, options: OpenOptions = {}): Promise<void> {
    const { force = false, preserveMode = false, keepFolder = false } = options;
    const vault = this.current.vault;
    if (!vault || this.current.composing || this.current.busy || !this.flushEditor()) return;
    const load = ++this.loads;
    if (!keepFolder) this.selectFolder(folderOf(path));
    const existing = this.session(path);
    if (existing && (isDirty(existing) || existing.saving) && !force) return this.activate(path);
    const draftBefore = existing?.draft;
    const stale = () => load !== this.loads || this.current.composing || this.current.vault?.vaultId !== vault.vaultId;
    try {
      const answer = await this.client.read(vault.vaultId, path);
      if (stale() || !this.flushEditor()) return;
      const now = this.session(path);
      if (force && now && now.draft !== draftBefore) return this.setMessage(texts.typedWhileReading);
      if (!force && now && (isDirty(now) || now.saving)) return this.activate(path);
      if (!force && now && now.snapshot.revision === answer.revision && (preserveMode || now.mode === editorMode(answer.content))) {
        return this.activate(path);
      }
      if (force && now) {
        await this.checkpoint(now, true);
        if (!this.flushEditor() || stale() || this.session(path)?.draft !== now.draft) return;
        this.attempts.delete(path);
      }
      const fresh = newSession(answer, (now?.generation ?? 0) + 1);
      this.replaceSessions((sessions) => sessions.set(path, fresh), { activePath: path, message: "" });
      if (fresh.mode === "rich") void this.loadImages(vault, path, answer.content);
    } catch (failure) {
      if (load === this.loads) this.setMessage(errorText(failure));
    }
  }

  private async loadImages(vault: VaultInfo, path: string, text: string): Promise<void> {
    const store = this.imageStore(path);
    for (const image of imageReferences(text).slice(0, imageLimit)) {
      if (isExternalImage(image) || store.get(image)) continue;
      try {
        const bytes = await this.client.readImage(vault.vaultId, path, image);
        const name = image.slice(image.lastIndexOf("/") + 1);
        await store.add({ name, size: bytes.length, arrayBuffer: async () => bytes.slice().buffer }, image);
      } catch {
        // An image that cannot be read shows as missing; the note opens anyway.
      }
    }
  }

  /** The shell's refresh: an unchanged note keeps its session. */
  reopenActive(): void {
    const path = this.current.activePath;
    if (path && !this.current.composing) void this.openNote(path, { preserveMode: true, keepFolder: true });
  }

  // ---- new note ----

  newNote(): void {
    if (!this.current.vault) return this.host.openFolder();
    this.set({ newNoteOpen: true });
  }

  closeNewNote(): void {
    this.set({ newNoteOpen: false, message: "" });
  }

  async create(name: string): Promise<void> {
    const vault = this.current.vault;
    if (!vault || this.current.busy || this.current.composing || !this.flushEditor()) return;
    const checked = checkedNoteName(name);
    if (!checked) return this.setMessage(fileNameError);
    const path = newNotePath(this.current.selectedFolder, checked);
    this.setBusy(true);
    try {
      const created = await this.client.mutate(vault.vaultId, crypto.randomUUID(), path, null, "");
      if (!created) throw { message: texts.noCreateResult };
      if (this.flushEditor()) {
        this.replaceSessions((sessions) => sessions.set(path, newSession(created, 0)), {
          activePath: path,
          newNoteOpen: false,
          message: "",
        });
        this.host.refresh();
      }
    } catch (failure) {
      this.setMessage(errorText(failure));
    } finally {
      this.setBusy(false);
    }
  }

  // ---- delete ----

  async requestDelete(path: string | null = this.current.activePath): Promise<void> {
    const vault = this.current.vault;
    if (!vault || !path || this.current.busy || this.current.composing || this.saves.size > 0) return;
    this.set({ busy: true, message: "" });
    try {
      const session = this.session(path);
      const snapshot = session?.snapshot ?? (await this.client.read(vault.vaultId, path));
      this.set({ deleteTarget: { path, revision: snapshot.revision, dirty: session ? isDirty(session) : false } });
    } catch (failure) {
      this.setMessage(errorText(failure));
    } finally {
      this.setBusy(false);
    }
  }

  cancelDelete(): void {
    this.set({ deleteTarget: null, message: "" });
  }

  async confirmDelete(): Promise<void> {
    const vault = this.current.vault;
    const target = this.current.deleteTarget;
    if (!vault || !target || this.current.busy || this.current.composing || this.saves.size > 0) return;
    this.setBusy(true);
    try {
      await this.client.mutate(vault.vaultId, crypto.randomUUID(), target.path, target.revision, null);
      this.attempts.delete(target.path);
      const wasActive = this.current.activePath === target.path;
      if (wasActive) this.editor?.discard();
      const session = this.session(target.path);
      if (session) await this.checkpoint(session, true);
      this.stores.get(target.path)?.dispose();
      this.stores.delete(target.path);
      this.replaceSessions((sessions) => sessions.delete(target.path), {
        activePath: wasActive ? null : this.current.activePath,
        deleteTarget: null,
        message: "",
      });
      this.host.refresh();
    } catch (failure) {
      this.setMessage(errorText(failure));
    } finally {
      this.setBusy(false);
    }
  }

  // ---- copy and reread ----

  async copy(): Promise<void> {
    const session = this.session(this.current.activePath);
    if (!session || !this.flushEditor()) return;
    try {
      await this.host.writeClipboard(this.session(this.current.activePath)!.draft);
      this.setMessage("");
    } catch {
      this.setMessage(texts.copyFailed);
    }
  }

  openReread(): void {
    this.set({ rereadOpen: true });
  }

  cancelReread(): void {
    this.set({ rereadOpen: false, message: "" });
  }

  reread(): void {
    const path = this.current.activePath;
    this.set({ rereadOpen: false });
    if (path) void this.openNote(path, { force: true, keepFolder: true });
  }

  // ---- leaving the folder ----

  /** Forgets every session of the folder being left; with `discard` their draft records are cleared first. */
  async leaveFolder(discard: boolean): Promise<void> {
    if (discard) await Promise.allSettled([...this.current.sessions.values()].map((s) => this.checkpoint(s, true)));
    await this.writer.flush().catch(() => {});
    for (const store of this.stores.values()) store.dispose();
    this.stores.clear();
    this.attempts.clear();
    this.loads++;
    this.set({ sessions: new Map(), activePath: null, selectedFolder: "" });
  }

  /** Note loads in progress no longer apply. */
  invalidateLoads(): void {
    this.loads++;
  }

  // ---- the close guard ----

  guarded(): boolean {
    if (this.current.composing || this.editor?.pending()) return true;
    return [...this.current.sessions.values()].some((s) => isDirty(s) || s.saving);
  }

  /** The window's close-requested event: a guarded close waits for the dialog. */
  closeRequestedByWindow = (): void => {
    if (this.guarded() && !this.closeConfirmed) {
      this.set({ closeRequested: true });
      return;
    }
    this.host.closeWindow().catch(() => this.set({ closeError: texts.closeFailed }));
  };

  /** The page is being unloaded: true when it must ask first. */
  blocksUnload(): boolean {
    return this.guarded() && !this.closeConfirmed;
  }

  setCloseError(closeError: string): void {
    this.set({ closeError });
  }

  cancelClose(): void {
    this.set({ closeRequested: false, message: "" });
  }

  async confirmClose(): Promise<void> {
    this.closeConfirmed = true;
    try {
      await this.host.closeWindow();
    } catch {
      this.closeConfirmed = false;
      this.set({ closeError: texts.closeFailed });
    }
  }

  async closeWithoutSaving(): Promise<void> {
    try {
      await this.discardAll();
    } catch (failure) {
      return this.setMessage(errorText(failure));
    }
    await this.confirmClose();
  }

  async closeAfterSaving(): Promise<void> {
    if (await this.saveAll()) await this.confirmClose();
    else this.setMessage(texts.saveFirst);
  }
}
