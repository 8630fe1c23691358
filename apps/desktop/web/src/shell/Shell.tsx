// The application root: the current folder, the window's layout, the start-up road,
// folder switching, background refresh and the application's keyboard shortcuts.
import { Button, Switch } from "@fluentui/react-components";
import { FolderOpenRegular, PanelLeftContractRegular, PanelLeftExpandRegular, DocumentTextRegular } from "@fluentui/react-icons";
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { core, shell, type VaultInfo } from "../api/commands";
import { errorText } from "../api/errors";
import { insideShell } from "../api/bridge";
import { updateClient } from "../api/update";
import { UpdateController } from "../update/controller";
import { UpdateBanner, UpdateSection } from "../update/UpdateViews";
import { AppDialog, DialogText } from "./AppDialog";
import { matchShortcut, type ShortcutAction } from "./shortcuts";
import type { FontProfile } from "./preferences";
import { clampSidebarWidth, sidebarStartWidth } from "./layout";
import { restoreOnce } from "./startup";
import { useRecovery } from "../recovery/useRecovery";
import { RecoveryDialogs } from "../recovery/RecoveryDialogs";
import { recoverySessions } from "../recovery/sessionsAdapter";
import { SessionsController } from "../session/controller";
import { useSessionsState } from "../session/useSessions";
import { DocumentArea, SessionBanners } from "../session/DocumentArea";
import { SessionDialogs } from "../session/SessionDialogs";
import { isDirty } from "../session/session";
import { autoSaveKey, readAutoSave, writeAutoSave } from "./preferences";
import { noteFacts, saveText, type SaveState } from "./statusLine";
import { commandClient } from "../controllers/client";
import { FolderWork } from "../controllers/folderWork";
import type { NoteOpener } from "../controllers/reveal";
import { useSearchUi } from "../search/useSearchUi";

export const refreshIntervalMs = 180_000;
const reloadTitle = "폴더를 다시 불러올까요?";

export interface ShellProps {
  fontProfile: FontProfile;
  macos?: boolean;
}

export function Shell({ fontProfile, macos = false }: ShellProps) {
  const sessions = useMemo(() => new SessionsController(core), []);
  const sessionState = useSessionsState(sessions);
  const { vault, busy, message, composing } = sessionState;
  const { setVault, setBusy, setMessage } = sessions;
  const activeSession = sessions.session(sessionState.activePath);
  const [autoSave, setAutoSave] = useState(readAutoSave);
  const [restoreError, setRestoreError] = useState("");
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [sidebarWidth, setSidebarWidth] = useState(sidebarStartWidth);
  const [resizing, setResizing] = useState(false);
  const [outlineOpen, setOutlineOpen] = useState(false);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const [searchFocusCounter, setSearchFocusCounter] = useState(0);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [reloadOpen, setReloadOpen] = useState(false);
  const [unsavedSwitchOpen, setUnsavedSwitchOpen] = useState(false);
  const [fontNoticeHidden, setFontNoticeHidden] = useState(false);

  const saveAll = useCallback(() => sessions.saveAll(), [sessions]);
  const update = useMemo(() => new UpdateController(updateClient, saveAll), [saveAll]);
  const work = useMemo(() => new FolderWork(commandClient(insideShell)), []);
  const opener = useMemo<NoteOpener>(
    () => ({
      openNote: (path) => sessions.openNote(path),
      activePath: () => sessions.activePath,
      editor: () => sessions.editorControl,
    }),
    [sessions],
  );
  const whenIdle = useCallback((action: () => void) => void sessions.runWhenIdle(action, { duringSave: true }), [sessions]);
  const search = useSearchUi(work, {
    opener,
    whenIdle,
    focusRequest: searchFocusCounter,
    hasVault: vault !== null,
    onOpenSettings: () => setSettingsOpen(true),
    settingsOpen,
  });

  // Shortcuts and timers read the latest state through this ref, not through stale closures.
  const live = useRef({ vault, busy, composing, sidebarOpen });
  live.current = { ...live.current, vault, busy, composing, sidebarOpen };

  const sessionsForRecovery = useMemo(() => recoverySessions(sessions), [sessions]);
  const recovery = useRecovery({
    vault: () => live.current.vault,
    busy: () => live.current.busy,
    setBusy: (value) => {
      live.current.busy = value;
      setBusy(value);
    },
    setMessage,
    sessions: sessionsForRecovery,
    startRebuild: () => {},
    startReconcile: () => {},
  });
  const walkRecovery = recovery.walk;

  // The start-up road, once.
  useEffect(() => {
    let cancelled = false;
    void (async () => {
      setBusy(true);
      try {
        const restored = await restoreOnce();
        if (!restored || cancelled) return;
        setVault(restored);
        await walkRecovery(restored);
      } catch (failure) {
        if (!cancelled) setRestoreError(errorText(failure));
      } finally {
        if (!cancelled) setBusy(false);
      }
    })();
    update.start();
    return () => {
      cancelled = true;
      update.stop();
    };
  }, [update, walkRecovery]);

  const refresh = useCallback(() => setRefreshCounter((n) => n + 1), []);

  // A chosen search result waiting for its note is taken there once that note is in the editor.
  const activeGeneration = activeSession?.generation;
  useEffect(() => work.reveal.apply(sessionState.activePath, sessions.editorControl), [work, sessions, sessionState.activePath, activeGeneration]);

  // The folder's index work follows the current folder, and reconciles on a timer while one is open.
  useEffect(() => work.setVault(vault), [work, vault]);
  useEffect(() => {
    work.readModels();
  }, [work]);
  useEffect(() => {
    if (!vault) return;
    const timer = setInterval(() => work.reconcile(), refreshIntervalMs);
    return () => clearInterval(timer);
  }, [vault, work]);

  // Background refresh while a folder is open, and whenever the window gains focus:
  // the active note is read again, and replaced only when it changed on disk and has no edits.
  const backgroundRefresh = useCallback(() => {
    refresh();
    sessions.reopenActive();
  }, [refresh, sessions]);
  useEffect(() => {
    if (!vault) return;
    const timer = setInterval(backgroundRefresh, refreshIntervalMs);
    window.addEventListener("focus", backgroundRefresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", backgroundRefresh);
    };
  }, [vault, backgroundRefresh]);

  // Automatic saving follows the stored preference, also when another part of the page changes it.
  useEffect(() => {
    const reread = (event: StorageEvent) => {
      if (event.key === null || event.key === autoSaveKey) setAutoSave(readAutoSave());
    };
    window.addEventListener("storage", reread);
    return () => window.removeEventListener("storage", reread);
  }, []);
  const changeAutoSave = useCallback((on: boolean) => {
    writeAutoSave(on);
    setAutoSave(on);
  }, []);

  // Tests and benchmarks drive the sessions the way the sidebar and search do: they ask
  // for the controller with this event; nothing in the shipped page sends it.
  useEffect(() => {
    const lend = (event: Event) => {
      const detail = (event as CustomEvent<unknown>).detail;
      if (detail !== null && typeof detail === "object") (detail as { sessions?: unknown }).sessions = sessions;
    };
    window.addEventListener("mindloft-test-hooks", lend);
    return () => window.removeEventListener("mindloft-test-hooks", lend);
  }, [sessions]);

  // The close guard: the window's close button and Quit ask the page first.
  useEffect(() => {
    let detach = () => {};
    try {
      detach = shell.onCloseRequested(sessions.closeRequestedByWindow);
    } catch {
      sessions.setCloseError("창 닫기 보호를 연결하지 못했습니다. 내용을 복사한 뒤 종료하세요.");
    }
    const beforeUnload = (event: BeforeUnloadEvent) => {
      if (!sessions.blocksUnload()) return;
      event.preventDefault();
      event.returnValue = "";
    };
    window.addEventListener("beforeunload", beforeUnload);
    return () => {
      detach();
      window.removeEventListener("beforeunload", beforeUnload);
    };
  }, [sessions]);

  const switchFolder = useCallback(async (discarding = false) => {
    const now = live.current;
    if (now.busy || now.composing || sessions.saving || !sessions.flushEditor()) return;
    setBusy(true);
    live.current.busy = true;
    sessions.invalidateLoads();
    let finishSwitch: ((switched: boolean) => void) | null = null;
    let switched = false;
    try {
      await sessions.waitForDrafts().catch(() => {});
      finishSwitch = await work.suspendForSwitch();
      const previous = now.vault;
      const answer = await core.open(previous?.vaultId ?? null);
      if (!answer) return;
      switched = true;
      if (previous && answer.vaultId === previous.vaultId) {
        setVault({ ...answer });
        refresh();
        return;
      }
      await sessions.leaveFolder(discarding);
      recovery.clear();
      setVault(answer);
      setMessage("");
      await walkRecovery(answer);
    } catch (failure) {
      setMessage(errorText(failure));
    } finally {
      finishSwitch?.(switched);
      setBusy(false);
    }
  }, [refresh, walkRecovery, recovery.clear, sessions, setBusy, setMessage, setVault, work]);

  const openFolder = useCallback(() => {
    if (!sessions.flushEditor()) return;
    if (live.current.vault) setReloadOpen(true);
    else void switchFolder();
  }, [switchFolder, sessions]);

  sessions.connect({
    refresh,
    openFolder,
    holdsAutoSave: () => reloadOpen || unsavedSwitchOpen || recovery.dialog !== null,
    autoSave: () => autoSave,
    closeWindow: shell.closeWindow,
  });
  const recoveryOpen = recovery.dialog !== null;
  useEffect(sessions.rescheduleAutoSave, [sessions, autoSave, reloadOpen, unsavedSwitchOpen, recoveryOpen]);

  const continueSwitch = useCallback(() => {
    setReloadOpen(false);
    if (!sessions.flushEditor()) return;
    if (sessions.dirtyPaths.length > 0) setUnsavedSwitchOpen(true);
    else void switchFolder();
  }, [sessions, switchFolder]);

  const perform = useCallback(
    (action: ShortcutAction) => {
      switch (action) {
        case "open":
          openFolder();
          break;
        case "new":
          sessions.newNote();
          break;
        case "settings":
          setSettingsOpen(true);
          break;
        case "sidebar":
          setSidebarOpen((open) => !open);
          break;
        case "search":
          setSidebarOpen(true);
          setSearchFocusCounter((n) => n + 1);
          break;
        case "collapse":
          if (!live.current.vault) break;
          work.search.clear();
          setSidebarOpen(true);
          break;
        case "save":
          void sessions.save(sessions.activePath, true);
          break;
        case "outline":
          if (sessions.activePath) setOutlineOpen((open) => !open);
          break;
      }
    },
    [openFolder, sessions, work],
  );

  // One capture-phase listener: a matched shortcut never reaches the page below.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const shortcut = matchShortcut(event, macos);
      if (!shortcut) return;
      event.preventDefault();
      event.stopPropagation();
      const composing = event.isComposing || event.keyCode === 229 || sessions.state.composing;
      if (shortcut.action === "save" && composing) {
        sessions.saveAfterComposition();
        return;
      }
      if (composing || live.current.busy || event.repeat) return;
      if (document.querySelector('[role="dialog"], [role="alertdialog"]')) return;
      perform(shortcut.action);
    };
    document.addEventListener("keydown", onKeyDown, true);
    return () => document.removeEventListener("keydown", onKeyDown, true);
  }, [macos, perform, sessions]);

  const startResize = useSidebarResize(sidebarWidth, setSidebarWidth, setResizing);

  const activePath = sessionState.activePath;
  const title = activePath ? activePath.slice(activePath.lastIndexOf("/") + 1) : (vault?.name ?? "폴더를 열어 시작하세요");
  const rootClass = [
    "app",
    "folder-workspace",
    `font-${fontProfile}`,
    insideShell() && macos ? "platform-macos" : "",
    sidebarOpen ? "" : "sidebar-closed",
  ]
    .filter(Boolean)
    .join(" ");
  const anyDialog =
    restoreError !== "" ||
    reloadOpen ||
    unsavedSwitchOpen ||
    settingsOpen ||
    recovery.dialog !== null ||
    sessionState.newNoteOpen ||
    sessionState.deleteTarget !== null ||
    sessionState.rereadOpen ||
    sessionState.closeRequested;
  const saveState: SaveState | null = !activeSession
    ? null
    : activeSession.saving
      ? "saving"
      : activeSession.blocked && activeSession.error
        ? "failed"
        : isDirty(activeSession)
          ? "dirty"
          : "saved";
  const facts = activeSession ? noteFacts(activeSession.draft, activeSession.snapshot.modifiedAt) : null;

  return (
    <div className={rootClass} data-refresh={refreshCounter} data-search-focus={searchFocusCounter}>
      <header className="titlebar">
        <Button
          className="titlebar-sidebar"
          appearance="subtle"
          size="small"
          icon={sidebarOpen ? <PanelLeftContractRegular /> : <PanelLeftExpandRegular />}
          aria-label={sidebarOpen ? "사이드바 숨기기" : "사이드바 표시"}
          onClick={() => setSidebarOpen((open) => !open)}
        />
        <TitleText text={title} />
        <span className="titlebar-product">Mindloft</span>
      </header>
      <div className="shell-body">
        <aside
          className={["sidebar-slot", sidebarOpen ? "open" : "", resizing ? "resizing" : ""].filter(Boolean).join(" ")}
          style={{ ["--shell-sidebar-width" as string]: `${sidebarWidth}px` }}
          inert={!sidebarOpen}
        >
          {search.panel}
        </aside>
        <div className="sidebar-resizer" role="separator" aria-orientation="vertical" onPointerDown={startResize} />
        <main className="card">
          <UpdateBanner controller={update} onOpenAbout={() => setSettingsOpen(true)} />
          {fontProfile === "system" && !fontNoticeHidden ? (
            <div className="editor-banner font-banner">
              <span>기본 글꼴을 불러오지 못해 시스템 글꼴을 사용합니다.</span>
              <Button size="small" appearance="subtle" onClick={() => setFontNoticeHidden(true)}>
                닫기
              </Button>
            </div>
          ) : null}
          {sessionState.closeError ? (
            <div className="editor-banner close-guard-banner" role="alert">
              {sessionState.closeError}
            </div>
          ) : null}
          {activeSession ? <SessionBanners controller={sessions} session={activeSession} /> : null}
          <div className="editor-row" aria-busy={busy} inert={busy}>
            {activeSession && vault ? (
              <DocumentArea
                controller={sessions}
                vault={vault}
                session={activeSession}
                outlineOpen={outlineOpen}
                onToggleOutline={() => setOutlineOpen((open) => !open)}
                openUrl={shell.openUrl}
              />
            ) : (
              <WelcomePane folderOpen={vault !== null} busy={busy} onOpen={openFolder} onNew={() => void sessions.runWhenIdle(() => sessions.newNote())} />
            )}
          </div>
          <footer className="status-bar">
            <span className="status-line" role="status" aria-live="polite">
              {saveText(saveState)}
            </span>
            {vault ? search.readiness : null}
            {facts ? (
              <span className="status-facts">
                {facts.length} {facts.lines} | {facts.modified}
              </span>
            ) : null}
          </footer>
        </main>
      </div>

      {restoreError ? (
        <AppDialog
          title="지난번 폴더를 다시 열지 못했습니다"
          actions={
            <>
              <Button onClick={() => setRestoreError("")}>나중에</Button>
              <Button
                appearance="primary"
                onClick={() => {
                  setRestoreError("");
                  openFolder();
                }}
              >
                폴더 열기
              </Button>
            </>
          }
        >
          <DialogText>{restoreError}</DialogText>
          <DialogText>
            노트 파일은 앱이 지우거나 옮기지 않았습니다. 폴더를 다시 선택하면 검색 색인을 새로 만듭니다.
          </DialogText>
        </AppDialog>
      ) : null}

      {reloadOpen ? (
        <AppDialog
          title={reloadTitle}
          error={message}
          actions={
            <>
              <Button onClick={() => setReloadOpen(false)}>취소</Button>
              <Button
                appearance="primary"
                onClick={continueSwitch}
              >
                계속
              </Button>
            </>
          }
        >
          <DialogText>
            현재 폴더의 검색 색인과 임베딩 데이터를 삭제하고, 선택한 폴더를 처음부터 다시 색인합니다. 설치된 모델이
            있으면 임베딩도 다시 생성합니다.
          </DialogText>
          <DialogText>원본 노트와 이미지는 유지됩니다. 폴더 선택을 취소하면 기존 색인도 유지됩니다.</DialogText>
        </AppDialog>
      ) : null}

      {unsavedSwitchOpen ? (
        <AppDialog
          title="저장하지 않은 내용이 있습니다"
          error={message}
          actions={
            <>
              <Button
                onClick={() => {
                  setUnsavedSwitchOpen(false);
                  void switchFolder(true);
                }}
              >
                저장 안 함
              </Button>
              <Button
                onClick={() => {
                  setUnsavedSwitchOpen(false);
                  setMessage("");
                }}
              >
                취소
              </Button>
              <Button
                appearance="primary"
                onClick={async () => {
                  if (await sessions.saveAll()) {
                    setUnsavedSwitchOpen(false);
                    void switchFolder();
                  } else {
                    setMessage("저장하지 못한 파일을 먼저 확인하세요.");
                  }
                }}
              >
                저장
              </Button>
            </>
          }
        >
          <DialogText>다른 폴더를 열기 전에 저장할까요?</DialogText>
        </AppDialog>
      ) : null}

      {settingsOpen ? (
        <AppDialog
          title="설정"
          error={message}
          actions={<Button onClick={() => setSettingsOpen(false)}>닫기</Button>}
        >
          <Switch
            checked={autoSave}
            label="자동 저장"
            onChange={(_event, data) => changeAutoSave(data.checked)}
          />
          <p className="app-dialog-hint">이 옵션을 활성화하면 입력을 5초 멈추면 현재 파일에 자동 저장합니다.</p>
          <h3 className="settings-page-title">정보</h3>
          <UpdateSection controller={update} />
        </AppDialog>
      ) : null}

      {message && !anyDialog ? (
        <AppDialog
          title="작업을 완료하지 못했습니다"
          actions={
            <Button appearance="primary" onClick={() => setMessage("")}>
              확인
            </Button>
          }
        >
          <DialogText>{message}</DialogText>
        </AppDialog>
      ) : null}
      <SessionDialogs controller={sessions} state={sessionState} />
      <RecoveryDialogs recovery={recovery} busy={busy} message={message} />
    </div>
  );
}

function TitleText({ text }: { text: string }) {
  const ref = useRef<HTMLSpanElement>(null);
  const [cut, setCut] = useState(false);
  useEffect(() => {
    const element = ref.current;
    if (!element) return;
    const measure = () => setCut(element.scrollWidth > element.clientWidth);
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [text]);
  return (
    <span ref={ref} className="titlebar-title" title={cut ? text : undefined}>
      {text}
    </span>
  );
}

function WelcomePane(props: { folderOpen: boolean; busy: boolean; onOpen: () => void; onNew: () => void }) {
  const { folderOpen, busy, onOpen, onNew } = props;
  return (
    <section className="welcome-pane">
      {folderOpen ? <DocumentTextRegular className="welcome-icon" /> : <FolderOpenRegular className="welcome-icon" />}
      <h1>{folderOpen ? "Markdown 파일을 선택하세요" : "폴더에서 기록을 이어가세요"}</h1>
      <p>
        {folderOpen
          ? "왼쪽에서 폴더를 펼치고 파일을 열어 보세요."
          : "기존 Markdown 파일을 열고, 편집한 내용을 같은 파일에 저장합니다."}
      </p>
      {folderOpen ? (
        <Button appearance="primary" disabled={busy} onClick={onNew}>
          새 메모 만들기
        </Button>
      ) : (
        <Button appearance="primary" disabled={busy} onClick={onOpen}>
          폴더 열기
        </Button>
      )}
    </section>
  );
}

function useSidebarResize(
  width: number,
  setWidth: (width: number) => void,
  setResizing: (resizing: boolean) => void,
) {
  return useCallback(
    (event: ReactPointerEvent<HTMLDivElement>) => {
      if (event.button !== 0) return;
      event.preventDefault();
      const startX = event.clientX;
      const startWidth = width;
      const body = document.body.style;
      const saved = { cursor: body.cursor, userSelect: body.userSelect };
      body.cursor = "ew-resize";
      body.userSelect = "none";
      setResizing(true);
      let current = startWidth;
      const move = (e: PointerEvent) => {
        current = clampSidebarWidth(startWidth + e.clientX - startX);
        setWidth(current);
      };
      const end = () => {
        body.cursor = saved.cursor;
        body.userSelect = saved.userSelect;
        setWidth(Math.round(current));
        setResizing(false);
        window.removeEventListener("pointermove", move);
        window.removeEventListener("pointerup", end);
        window.removeEventListener("blur", end);
      };
      window.addEventListener("pointermove", move);
      window.addEventListener("pointerup", end);
      window.addEventListener("blur", end);
    },
    [width, setWidth, setResizing],
  );
}
