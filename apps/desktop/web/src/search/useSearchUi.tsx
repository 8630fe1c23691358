// The search panel and the readiness indicator, fed from the shell's folder work.
import { useCallback, useMemo, type ReactNode } from "react";
import type { FolderWork } from "../controllers/folderWork";
import type { NoteOpener } from "../controllers/reveal";
import { searchSettings, type SearchSettings } from "../controllers/searchSettings";
import { useFolderWork } from "../controllers/useFolderWork";
import { ReadinessIndicator } from "./ReadinessIndicator";
import { searchView, type ResultRow } from "./results";
import { SearchPanel } from "./SearchPanel";

export interface SearchUiOptions {
  opener: NoteOpener;
  /** Runs the open once no composition is open (the sessions' run-when-idle, during a save too). */
  whenIdle: (action: () => void) => void;
  focusRequest: number;
  hasVault: boolean;
  onOpenSettings: () => void;
}

export interface SearchUi {
  /** For the sidebar's search slot. */
  panel: ReactNode;
  /** Results are shown: the sidebar hides its tree. */
  active: boolean;
  /** For the status bar, while a folder is open. */
  readiness: ReactNode;
  /** For the settings dialog's search page. */
  settings: SearchSettings;
}

export function useSearchUi(work: FolderWork, options: SearchUiOptions): SearchUi {
  const state = useFolderWork(work);
  const { opener, whenIdle } = options;
  const reconcileRunning = state.index.job !== null;
  const current = state.search.search;
  const view = useMemo(() => (current ? searchView(current, reconcileRunning) : null), [current, reconcileRunning]);
  const onSelect = useCallback(
    (row: ResultRow) => whenIdle(() => void work.openResult(row, opener)),
    [work, opener, whenIdle],
  );
  const onBack = useCallback(() => work.search.clear(), [work]);
  const onSearch = useCallback((query: string) => work.search.search(query), [work]);
  const onModeChange = useCallback((mode: Parameters<typeof work.search.changeMode>[0]) => work.search.changeMode(mode), [work]);

  const panel = (
    <SearchPanel
      view={view}
      onBack={onBack}
      onSelect={onSelect}
      onSearch={options.hasVault ? onSearch : undefined}
      mode={state.search.mode}
      semanticAvailable={state.models.model.status?.installed === true}
      onModeChange={onModeChange}
      focusRequest={options.focusRequest}
    />
  );
  const readiness = (
    <ReadinessIndicator
      overview={state.index.overview}
      job={state.index.job}
      failure={state.index.error}
      model={state.models.model.status}
      install={state.models.model.install}
      installError={state.models.model.installError}
      embedding={state.embedding}
      hasVault={options.hasVault}
      onOpenSettings={options.onOpenSettings}
    />
  );
  return { panel, active: view !== null, readiness, settings: searchSettings(work, state, options.hasVault) };
}
