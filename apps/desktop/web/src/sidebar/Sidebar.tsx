// The left column: the open folder as a tree of sub-folders and notes, the search the
// shell passes in, and the buttons to open a folder, create a note and open the settings.
import {
  forwardRef,
  useCallback,
  useEffect,
  useImperativeHandle,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
} from "react";
import { Button } from "@fluentui/react-components";
import {
  ArrowCollapseAllRegular,
  ArrowSyncRegular,
  DocumentAddRegular,
  FolderOpenRegular,
  FolderRegular,
  SettingsRegular,
} from "@fluentui/react-icons";
import type { VaultInfo } from "../api/commands";
import "./sidebar.css";
import { TreeLevel, type TreeActions, type TreeView, type Viewport } from "./FolderTree";
import { groupHeights, overscanPx, rowHeightPx, rowTop, treeIsWindowed } from "./treeLayout";
import { useFolderListings } from "./useFolderListings";
import { adjacentNote, parentFolder, selectionAfterCollapse } from "./treePaths";

export interface SidebarProps {
  vault: VaultInfo | null;
  /** Vault-relative; "" is the root. */
  selectedFolder: string;
  activePath: string | null;
  dirtyPaths: ReadonlySet<string>;
  busy: boolean;
  refreshCounter: number;
  searchFocusCounter: number;
  /** Search results are shown: the root row and the tree step aside. */
  searchActive?: boolean;
  /** The search results and form, placed below the tree. */
  searchPanel?: ReactNode;
  onFolder(path: string): void;
  onFile(path: string): void;
  onNew(): void;
  onOpen(): void;
  onRefresh(): void;
  onSettings(): void;
  onError(text: string): void;
}

export interface SidebarHandle {
  collapseAll(): void;
}

const onlyRoot: ReadonlySet<string> = new Set([""]);
/** A tree short enough to render whole does not follow the scrolling. */
const wholeTree: Viewport = { from: -Infinity, to: Infinity };

function rowButton(tree: HTMLElement, path: string): HTMLButtonElement | undefined {
  return [...tree.querySelectorAll<HTMLButtonElement>("button[data-path]")].find((button) => button.dataset.path === path);
}

export const Sidebar = forwardRef<SidebarHandle, SidebarProps>(function Sidebar(props, ref) {
  const { vault, selectedFolder, activePath, dirtyPaths, busy, refreshCounter, searchFocusCounter } = props;
  const searchActive = props.searchActive ?? false;
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(onlyRoot);
  const { listings, loading } = useFolderListings(vault?.vaultId ?? null, expanded, refreshCounter, props.onError);

  // Handlers given to rows and to the shell read the newest props through here.
  const latest = useRef({ props, listings });
  latest.current = { props, listings };

  const treeRef = useRef<HTMLElement>(null);
  // The open note when the user asked for another one; its row takes the focus once the
  // shell has opened that other note.
  const focusAfterOpen = useRef<{ from: string | null } | null>(null);
  const focusWhenRendered = useRef<string | null>(null);

  const actions = useMemo<TreeActions>(
    () => ({
      folderClicked(path) {
        latest.current.props.onFolder(path);
        setExpanded((now) => {
          const next = new Set(now);
          if (!next.delete(path)) next.add(path);
          return next;
        });
      },
      noteClicked(path, row) {
        row.focus();
        const open = latest.current.props.activePath;
        focusAfterOpen.current = path === open ? null : { from: open };
        latest.current.props.onFile(path);
      },
      noteKey(path, event: KeyboardEvent<HTMLButtonElement>) {
        if (event.key !== "ArrowDown" && event.key !== "ArrowUp") return;
        if (event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
        event.preventDefault();
        const listing = latest.current.listings.get(parentFolder(path)) ?? [];
        const next = adjacentNote(listing, path, event.key === "ArrowDown" ? 1 : -1);
        if (!next) return;
        focusAfterOpen.current = { from: latest.current.props.activePath };
        latest.current.props.onFile(next.path);
      },
    }),
    [],
  );

  const [viewport, setViewport] = useState<Viewport>(() => ({ from: -overscanPx, to: window.innerHeight + overscanPx }));
  const followScroll = useCallback(() => {
    const tree = treeRef.current;
    if (!tree) return;
    const from = tree.scrollTop - overscanPx;
    const to = tree.scrollTop + tree.clientHeight + overscanPx;
    setViewport((now) => (now.from === from && now.to === to ? now : { from, to }));
  }, []);
  useLayoutEffect(() => {
    const tree = treeRef.current;
    if (!tree) return;
    followScroll();
    let frame = 0;
    const onScroll = () => {
      if (frame === 0) frame = requestAnimationFrame(() => ((frame = 0), followScroll()));
    };
    tree.addEventListener("scroll", onScroll, { passive: true });
    const observer = new ResizeObserver(followScroll);
    observer.observe(tree);
    return () => {
      cancelAnimationFrame(frame);
      tree.removeEventListener("scroll", onScroll);
      observer.disconnect();
    };
  }, [followScroll]);

  const heights = useMemo(() => groupHeights(listings, expanded), [listings, expanded]);
  const view = useMemo<TreeView>(
    () => ({ listings, expanded, heights, windowed: treeIsWindowed(heights), selectedFolder, activePath, dirtyPaths, busy }),
    [listings, expanded, heights, selectedFolder, activePath, dirtyPaths, busy],
  );

  useEffect(() => {
    const wanted = focusAfterOpen.current;
    if (!wanted || busy || !activePath || activePath === wanted.from) return;
    focusAfterOpen.current = null;
    const tree = treeRef.current;
    if (!tree) return;
    const focused = document.activeElement;
    // Focus the user moved elsewhere (the editor, a dialog, the search) stays there.
    if (focused && focused !== document.body && !tree.contains(focused)) return;
    const row = rowButton(tree, activePath);
    if (row) {
      row.focus();
      return;
    }
    // A tall tree has not rendered the row: bring its place into view, then focus it.
    const top = rowTop(activePath, listings, heights, expanded);
    if (top === undefined) return;
    tree.scrollTop = Math.max(0, top - (tree.clientHeight - rowHeightPx) / 2);
    focusWhenRendered.current = activePath;
    followScroll();
  }, [busy, activePath, listings, heights, expanded, followScroll]);
  useEffect(() => {
    const path = focusWhenRendered.current;
    if (path === null || !treeRef.current) return;
    focusWhenRendered.current = null;
    rowButton(treeRef.current, path)?.focus();
  }, [viewport]);

  const collapseAll = useCallback(() => {
    setExpanded(onlyRoot);
    const { selectedFolder: selected, onFolder } = latest.current.props;
    const kept = selectionAfterCollapse(selected);
    if (kept !== selected) onFolder(kept);
  }, []);
  useImperativeHandle(ref, () => ({ collapseAll }), [collapseAll]);

  const searchRef = useRef<HTMLDivElement>(null);
  const seenFocusRequest = useRef(searchFocusCounter);
  useEffect(() => {
    if (searchFocusCounter === seenFocusRequest.current) return;
    seenFocusRequest.current = searchFocusCounter;
    const input = searchRef.current?.querySelector<HTMLInputElement>("input.sidebar-search-input");
    input?.focus();
    input?.select();
  }, [searchFocusCounter]);

  const rootListing = listings.get("");

  return (
    <aside className="sidebar" aria-label="폴더 탐색">
      {vault && !searchActive ? (
        <div className="folder-entry-row folder-root-row">
          <button
            type="button"
            className={["side-row", "strong", selectedFolder === "" ? "active" : ""].filter(Boolean).join(" ")}
            disabled={busy}
            onClick={() => props.onFolder("")}
          >
            <FolderRegular className="side-row-icon" />
            <span className="side-row-name">{vault.name}</span>
          </button>
          <Button
            appearance="subtle"
            size="small"
            icon={<ArrowCollapseAllRegular />}
            aria-label="모두 접기"
            title="모두 접기"
            disabled={busy || expanded.size <= 1}
            onClick={collapseAll}
          />
          <Button
            appearance="subtle"
            size="small"
            icon={<ArrowSyncRegular />}
            aria-label="폴더 새로고침"
            title="폴더 새로고침"
            disabled={busy || loading}
            onClick={() => props.onRefresh()}
          />
        </div>
      ) : null}
      <nav className="sidebar-scroll" aria-label="Markdown 폴더 트리" hidden={searchActive} ref={treeRef}>
        {!vault ? (
          <p className="folder-empty">
            폴더를 열면 하위 폴더와
            <br />
            Markdown 파일이 표시됩니다.
          </p>
        ) : rootListing && rootListing.length === 0 ? (
          <p className="folder-empty">
            Markdown 파일이 없습니다.
            <br />새 메모를 만들어 보세요.
          </p>
        ) : (
          <ul role="tree" aria-label={vault.name} className="folder-tree">
            {rootListing ? <TreeLevel
                listing={rootListing}
                depth={1}
                top={0}
                view={view}
                viewport={view.windowed ? viewport : wholeTree}
                actions={actions}
              /> : null}
          </ul>
        )}
      </nav>
      <div className="sidebar-search-slot" ref={searchRef}>
        {props.searchPanel}
      </div>
      <div className="sidebar-footer folder-footer-actions">
        <Button
          appearance="subtle"
          icon={<FolderOpenRegular />}
          aria-label="폴더 열기"
          title="폴더 열기"
          disabled={busy}
          onClick={() => props.onOpen()}
        />
        <Button
          appearance="subtle"
          icon={<DocumentAddRegular />}
          aria-label="새 메모"
          title="새 메모"
          disabled={!vault || busy}
          onClick={() => props.onNew()}
        />
        <span className="sidebar-footer-gap" />
        <Button appearance="subtle" icon={<SettingsRegular />} aria-label="설정" title="설정" onClick={() => props.onSettings()} />
      </div>
    </aside>
  );
});
