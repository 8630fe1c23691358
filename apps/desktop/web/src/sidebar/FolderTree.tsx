// The rows of the folder tree: one tree item per listed entry, the listing's own order kept.
// A tall tree renders only the rows near the visible part; spacers stand in for the rest.
import { memo, useMemo, type KeyboardEvent, type MouseEvent } from "react";
import {
  ChevronDownRegular,
  ChevronRightRegular,
  DocumentRegular,
  FolderOpenRegular,
  FolderRegular,
} from "@fluentui/react-icons";
import type { VaultEntry } from "../api/commands";
import type { Listings } from "./useFolderListings";
import { rowIndentPx } from "./treePaths";
import { levelOffsets, rowHeightPx, visibleRange, type GroupHeights } from "./treeLayout";

/** Everything a row's look depends on; a new view re-renders only the rows it changed. */
export interface TreeView {
  listings: Listings;
  expanded: ReadonlySet<string>;
  heights: GroupHeights;
  /** Only the rows near the visible part are rendered; spacers keep the rest's place. */
  windowed: boolean;
  selectedFolder: string;
  activePath: string | null;
  dirtyPaths: ReadonlySet<string>;
  busy: boolean;
}

/** The part of the tree to render, in pixels below the tree's top. */
export interface Viewport {
  from: number;
  to: number;
}

/** Stable for the sidebar's life, so that rows can skip re-rendering. */
export interface TreeActions {
  folderClicked(path: string): void;
  noteClicked(path: string, row: HTMLButtonElement): void;
  noteKey(path: string, event: KeyboardEvent<HTMLButtonElement>): void;
}

interface LevelProps {
  listing: readonly VaultEntry[];
  depth: number;
  /** The level's first row, in pixels below the tree's top. */
  top: number;
  view: TreeView;
  viewport: Viewport;
  actions: TreeActions;
}

export function TreeLevel({ listing, depth, top, view, viewport, actions }: LevelProps) {
  const offsets = useMemo(() => levelOffsets(listing, view.heights, view.expanded), [listing, view.heights, view.expanded]);
  const [first, end] = view.windowed ? visibleRange(offsets, viewport.from - top, viewport.to - top) : [0, listing.length];
  const rows = [];
  for (let i = first; i < end; i++) {
    const entry = listing[i]!;
    rows.push(
      <EntryRow
        key={entry.path}
        entry={entry}
        depth={depth}
        position={i + 1}
        siblings={listing.length}
        top={top + offsets[i]!}
        view={view}
        viewport={viewport}
        actions={actions}
      />,
    );
  }
  return (
    <>
      {first > 0 ? <li role="none" className="tree-spacer" style={{ height: offsets[first] }} /> : null}
      {rows}
      {end < listing.length ? (
        <li role="none" className="tree-spacer" style={{ height: offsets[listing.length]! - offsets[end]! }} />
      ) : null}
    </>
  );
}

interface RowProps {
  entry: VaultEntry;
  depth: number;
  position: number;
  siblings: number;
  top: number;
  view: TreeView;
  viewport: Viewport;
  actions: TreeActions;
}

function rowLook(entry: VaultEntry, view: TreeView): string {
  const chosen = entry.directory ? view.selectedFolder === entry.path : view.activePath === entry.path;
  const open = entry.directory && view.expanded.has(entry.path);
  const dirty = !entry.directory && view.dirtyPaths.has(entry.path);
  return `${chosen}${open}${dirty}${view.busy}`;
}

function sameRow(before: RowProps, after: RowProps): boolean {
  if (before.entry !== after.entry || before.depth !== after.depth || before.actions !== after.actions) return false;
  if (before.position !== after.position || before.siblings !== after.siblings) return false;
  if (rowLook(before.entry, before.view) !== rowLook(after.entry, after.view)) return false;
  // An expanded folder carries its sub-tree, which may have changed with any part of the view.
  if (!(after.entry.directory && after.view.expanded.has(after.entry.path))) return true;
  return before.view === after.view && before.viewport === after.viewport && before.top === after.top;
}

/** The full name as a tooltip, only while the row cuts it off; measured when the pointer arrives. */
function titleIfCut(event: MouseEvent<HTMLButtonElement>, name: string): void {
  const row = event.currentTarget;
  const label = row.querySelector<HTMLElement>(".side-row-name");
  if (label && label.scrollWidth > label.clientWidth) row.title = name;
  else row.removeAttribute("title");
}

const EntryRow = memo(function EntryRow({ entry, depth, position, siblings, top, view, viewport, actions }: RowProps) {
  const folder = entry.directory;
  const open = folder && view.expanded.has(entry.path);
  const chosen = folder ? view.selectedFolder === entry.path : view.activePath === entry.path;
  const dirty = !folder && view.dirtyPaths.has(entry.path);
  const children = open ? view.listings.get(entry.path) : undefined;
  const className = ["side-row", "file-row", folder ? "" : "note-row", chosen ? "active" : ""].filter(Boolean).join(" ");
  return (
    <li
      role="treeitem"
      aria-level={depth}
      aria-posinset={position}
      aria-setsize={siblings}
      aria-expanded={folder ? open : undefined}
      aria-selected={chosen ? true : undefined}
    >
      <button
        type="button"
        className={className}
        style={{ paddingLeft: rowIndentPx(depth) }}
        data-path={entry.path}
        disabled={view.busy}
        onPointerEnter={(event) => titleIfCut(event, entry.name)}
        onClick={(event) => (folder ? actions.folderClicked(entry.path) : actions.noteClicked(entry.path, event.currentTarget))}
        onKeyDown={folder ? undefined : (event) => actions.noteKey(entry.path, event)}
      >
        {folder ? (
          open ? (
            <FolderOpenRegular className="side-row-icon" />
          ) : (
            <FolderRegular className="side-row-icon" />
          )
        ) : (
          <DocumentRegular className="side-row-icon" />
        )}
        <span className="side-row-name">{entry.name}</span>
        {dirty ? (
          <span className="dirty-dot" aria-label="미저장">
            ●
          </span>
        ) : null}
        {folder ? (
          open ? (
            <ChevronDownRegular className="side-row-chevron" />
          ) : (
            <ChevronRightRegular className="side-row-chevron" />
          )
        ) : null}
      </button>
      {children === undefined ? null : children.length === 0 ? (
        <div className="folder-empty" style={{ paddingLeft: rowIndentPx(depth + 1) }}>
          비어 있음
        </div>
      ) : (
        <ul role="group">
          <TreeLevel
            listing={children}
            depth={depth + 1}
            top={top + rowHeightPx}
            view={view}
            viewport={viewport}
            actions={actions}
          />
        </ul>
      )}
    </li>
  );
}, sameRow);
