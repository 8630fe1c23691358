// The application root: the current folder, the window's layout, the start-up road,
// folder switching, background refresh and the application's keyboard shortcuts.
import { Button } from "@fluentui/react-components";
import { FolderOpenRegular, PanelLeftContractRegular, PanelLeftExpandRegular, DocumentTextRegular } from "@fluentui/react-icons";
import { useCallback, useEffect, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { agents, core, type StateHealth, type VaultInfo } from "../api/commands";
import { errorText } from "../api/errors";
import { insideShell } from "../api/bridge";
import { updateClient } from "../api/update";
import { UpdateController } from "../update/controller";
import { UpdateBanner } from "../update/UpdateViews";
import { AgentsController } from "../agents/controller";
import { AgentNotice } from "../agents/AgentNotice";
import { SettingsDialog, type SettingsPage } from "../settings/SettingsDialog";
import { unreadKeywordData, unreadSemanticData } from "../settings/searchData";
import { useAutoSave } from "../settings/autoSave";
import type { StaleOperations } from "../settings/StorageSection";
import type { StaleVault } from "../settings/texts";
import { AppDialog, DialogText } from "./AppDialog";
import { matchShortcut, type ShortcutAction } from "./shortcuts";
import type { FontProfile, Preferences } from "./preferences";
import { clampSidebarWidth, sidebarStartWidth } from "./layout";
import { restoreOnce } from "./startup";

export const refreshIntervalMs = 180_000;
const reloadTitle = "폴더를 다시 불러올까요?";

interface Recovery {
  health: StateHealth | null;
  pendingSaves: unknown[];
  drafts: unknown[];
}

export interface ShellProps {
  fontProfile: FontProfile;
  macos?: boolean;
  preferences: Preferences;
  onPreferencesChange(change: Partial<Preferences>): void;
}

export function Shell({ fontProfile, macos = false, preferences, onPreferencesChange }: ShellProps) {
  const [vault, setVault] = useState<VaultInfo | null>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState("");
  const [restoreError, setRestoreError] = useState("");
  const [sidebarOpen, setSidebarOpen] = useState(true);
  const [sidebarWidth, setSidebarWidth] = useState(sidebarStartWidth);
  const [resizing, setResizing] = useState(false);
  const [outlineOpen, setOutlineOpen] = useState(false);
  const [refreshCounter, setRefreshCounter] = useState(0);
  const [searchFocusCounter, setSearchFocusCounter] = useState(0);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsPage, setSettingsPage] = useState<SettingsPage | null>(null);
  const [reloadOpen, setReloadOpen] = useState(false);
  const [fontNoticeHidden, setFontNoticeHidden] = useState(false);
  const [recovery, setRecovery] = useState<Recovery>({ health: null, pendingSaves: [], drafts: [] });

  const saveAll = useCallback(async () => true, []);
  const update = useMemo(() => new UpdateController(updateClient, saveAll), [saveAll]);
  const agentsController = useMemo(() => new AgentsController(agents), []);
  const autoSave = useAutoSave();
  const stale = useMemo<StaleOperations | null>(
    () =>
      insideShell()
        ? { list: () => core.staleVaults() as Promise<StaleVault[]>, remove: (ids) => core.removeStaleVaults(ids) as Promise<StaleVault[]> }
        : null,
    [],
  );
  const openSettings = useCallback((page: SettingsPage | null = null) => {
    setSettingsPage(page);
    setSettingsOpen(true);
  }, []);
  const closeSettings = useCallback(() => {
    setSettingsOpen(false);
    setSettingsPage(null);
  }, []);

  useEffect(() => {
    agentsController.setVault(vault);
  }, [agentsController, vault]);
  useEffect(() => () => agentsController.stop(), [agentsController]);

  // Shortcuts and timers read the latest state through this ref, not through stale closures.
  const live = useRef({ vault, busy, composing: false, sidebarOpen });
  live.current = { ...live.current, vault, busy, sidebarOpen };

  const walkRecovery = useCallback(async (opened: VaultInfo) => {
    const health = await core.stateHealth(opened.vaultId);
    if (health.state !== "ok") {
      setRecovery({ health, pendingSaves: [], drafts: [] });
      return;
    }
    const pendingSaves = await core.pendingSaves(opened.vaultId);
    const drafts = await core.drafts(opened.vaultId);
    setRecovery({ health, pendingSaves, drafts });
  }, []);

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

  // Background refresh while a folder is open, and whenever the window gains focus.
  useEffect(() => {
    if (!vault) return;
    const timer = setInterval(refresh, refreshIntervalMs);
    window.addEventListener("focus", refresh);
    return () => {
      clearInterval(timer);
      window.removeEventListener("focus", refresh);
    };
  }, [vault, refresh]);

  const switchFolder = useCallback(async () => {
    const now = live.current;
    if (now.busy || now.composing) return;
    setBusy(true);
    live.current.busy = true;
    try {
      const previous = now.vault;
      const answer = await core.open(previous?.vaultId ?? null);
      if (!answer) return;
      if (previous && answer.vaultId === previous.vaultId) {
        setVault({ ...answer });
        refresh();
        return;
      }
      setRecovery({ health: null, pendingSaves: [], drafts: [] });
      setVault(answer);
      setMessage("");
      await walkRecovery(answer);
    } catch (failure) {
      setMessage(errorText(failure));
    } finally {
      setBusy(false);
    }
  }, [refresh, walkRecovery]);

  const openFolder = useCallback(() => {
    if (live.current.vault) setReloadOpen(true);
    else void switchFolder();
  }, [switchFolder]);

  const perform = useCallback(
    (action: ShortcutAction) => {
      switch (action) {
        case "open":
          openFolder();
          break;
        case "new":
          if (!live.current.vault) openFolder();
          break;
        case "settings":
          openSettings();
          break;
        case "sidebar":
          setSidebarOpen((open) => !open);
          break;
        case "search":
          setSidebarOpen(true);
          setSearchFocusCounter((n) => n + 1);
          break;
        case "collapse":
          if (live.current.vault) setSidebarOpen(true);
          break;
        case "save":
        case "outline":
          // Both act on an open note; the notes' sessions take them.
          break;
      }
    },
    [openFolder, openSettings],
  );

  // One capture-phase listener: a matched shortcut never reaches the page below.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const shortcut = matchShortcut(event, macos);
      if (!shortcut) return;
      event.preventDefault();
      event.stopPropagation();
      const composing = event.isComposing || event.keyCode === 229 || live.current.composing;
      if (shortcut.action === "save" && composing) return;
      if (composing || live.current.busy || event.repeat) return;
      if (document.querySelector('[role="dialog"], [role="alertdialog"]')) return;
      perform(shortcut.action);
    };
    document.addEventListener("keydown", onKeyDown, true);
    return () => document.removeEventListener("keydown", onKeyDown, true);
  }, [macos, perform]);

  const startResize = useSidebarResize(sidebarWidth, setSidebarWidth, setResizing);

  const title = vault?.name ?? "폴더를 열어 시작하세요";
  const rootClass = [
    "app",
    "folder-workspace",
    `font-${fontProfile}`,
    insideShell() && macos ? "platform-macos" : "",
    sidebarOpen ? "" : "sidebar-closed",
  ]
    .filter(Boolean)
    .join(" ");
  const anyDialog = restoreError !== "" || reloadOpen || settingsOpen;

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
        />
        <div className="sidebar-resizer" role="separator" aria-orientation="vertical" onPointerDown={startResize} />
        <main className="card">
          <AgentNotice controller={agentsController} />
          <UpdateBanner controller={update} onOpenAbout={() => openSettings("about")} />
          {fontProfile === "system" && !fontNoticeHidden ? (
            <div className="editor-banner font-banner">
              <span>기본 글꼴을 불러오지 못해 시스템 글꼴을 사용합니다.</span>
              <Button size="small" appearance="subtle" onClick={() => setFontNoticeHidden(true)}>
                닫기
              </Button>
            </div>
          ) : null}
          <div className="editor-row" aria-busy={busy} inert={busy}>
            <WelcomePane folderOpen={vault !== null} busy={busy} onOpen={openFolder} />
            {outlineOpen ? <div className="outline-slot" /> : null}
          </div>
          <footer className="status-bar">
            <span className="status-line" role="status" aria-live="polite" />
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
                onClick={() => {
                  setReloadOpen(false);
                  void switchFolder();
                }}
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

      <SettingsDialog
        open={settingsOpen}
        onClose={closeSettings}
        page={settingsPage}
        preferences={preferences}
        onPreferencesChange={onPreferencesChange}
        autoSave={autoSave}
        keyword={unreadKeywordData(vault !== null)}
        semantic={unreadSemanticData(vault !== null)}
        agents={agentsController}
        update={update}
        stale={stale}
        macos={macos}
      />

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
      <span hidden data-recovery={recovery.health?.state ?? ""} />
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

function WelcomePane({ folderOpen, busy, onOpen }: { folderOpen: boolean; busy: boolean; onOpen: () => void }) {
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
        <Button appearance="primary" disabled={busy}>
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
