// The search panel and the readiness indicator, fed from the shell's folder work. Each reads
// the controllers itself, so that progress messages re-render only them, not the shell.
import { useCallback, useMemo, type ReactNode } from "react";
import type { FolderWork } from "../controllers/folderWork";
import type { NoteOpener } from "../controllers/reveal";
import { searchSettings, type SearchSettings } from "../controllers/searchSettings";
import { useFolderWork, useSelect } from "../controllers/useFolderWork";
import { ReadinessIndicator } from "./ReadinessIndicator";
import { searchView, type InterfaceMode, type ResultRow } from "./results";
import { SearchPanel } from "./SearchPanel";

export interface SearchUiOptions {
  opener: NoteOpener;
  /** Runs the open once no composition is open (the sessions' run-when-idle, during a save too). */
  whenIdle: (action: () => void) => void;
  focusRequest: number;
  hasVault: boolean;
  onOpenSettings: () => void;
  /**
   * Whether the settings dialog is open. While it is closed the shell need not follow every
   * progress message of the index work; leaving this out keeps the settings data always live.
   */
  settingsOpen?: boolean;
}

export interface SearchUi {
  /** For the sidebar's search slot. */
  panel: ReactNode;
  /** Results are shown: the sidebar hides its tree. */
  active: boolean;
  /** For the status bar, while a folder is open. */
  readiness: ReactNode;
  /** For the settings dialog's search page; read only while it is open. */
  settings: SearchSettings;
}

export function useSearchUi(work: FolderWork, options: SearchUiOptions): SearchUi {
  const active = useSelect(work.search, (s) => s.search !== null);
  const state = useFolderWork(work, options.settingsOpen ?? true);
  const panel = (
    <SearchPanelHost
      work={work}
      opener={options.opener}
      whenIdle={options.whenIdle}
      focusRequest={options.focusRequest}
      hasVault={options.hasVault}
    />
  );
  const readiness = <ReadinessHost work={work} hasVault={options.hasVault} onOpenSettings={options.onOpenSettings} />;
  return { panel, active, readiness, settings: searchSettings(work, state, options.hasVault) };
}

interface PanelHostProps {
  work: FolderWork;
  opener: NoteOpener;
  whenIdle: (action: () => void) => void;
  focusRequest: number;
  hasVault: boolean;
}

function SearchPanelHost({ work, opener, whenIdle, focusRequest, hasVault }: PanelHostProps) {
  const current = useSelect(work.search, (s) => s.search);
  const mode = useSelect(work.search, (s) => s.mode);
  const reconcileRunning = useSelect(work.index, (s) => s.job !== null);
  const semanticAvailable = useSelect(work.models, (s) => s.model.status?.installed === true);
  const view = useMemo(() => (current ? searchView(current, reconcileRunning) : null), [current, reconcileRunning]);
  const onSelect = useCallback(
    (row: ResultRow) => whenIdle(() => void work.openResult(row, opener)),
    [work, opener, whenIdle],
  );
  const onBack = useCallback(() => work.search.clear(), [work]);
  const onSearch = useCallback((query: string) => work.search.search(query), [work]);
  const onModeChange = useCallback((next: InterfaceMode) => work.search.changeMode(next), [work]);
  return (
    <SearchPanel
      view={view}
      onBack={onBack}
      onSelect={onSelect}
      onSearch={hasVault ? onSearch : undefined}
      mode={mode}
      semanticAvailable={semanticAvailable}
      onModeChange={onModeChange}
      focusRequest={focusRequest}
    />
  );
}

function ReadinessHost({ work, hasVault, onOpenSettings }: { work: FolderWork; hasVault: boolean; onOpenSettings: () => void }) {
  const index = useSelect(work.index, (s) => s);
  const embedding = useSelect(work.embedding, (s) => s);
  const model = useSelect(work.models, (s) => s.model);
  return (
    <ReadinessIndicator
      overview={index.overview}
      job={index.job}
      failure={index.error}
      model={model.status}
      install={model.install}
      installError={model.installError}
      embedding={embedding}
      hasVault={hasVault}
      onOpenSettings={onOpenSettings}
    />
  );
}
