// The page the sidebar's tests drive: the sidebar with a stand-in for the shell around it.
// The test sets the shell's state and reads back the callbacks the sidebar made.
import "../../src/style/app.css";
import { FluentProvider, webLightTheme } from "@fluentui/react-components";
import { createRef, useMemo, useState } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import type { VaultInfo } from "../../src/api/commands";
import { Sidebar, type SidebarHandle } from "../../src/sidebar/Sidebar";

export interface ShellState {
  vault: VaultInfo | null;
  selectedFolder: string;
  activePath: string | null;
  dirty: string[];
  busy: boolean;
  refreshCounter: number;
  searchFocusCounter: number;
  searchActive: boolean;
  /** When true, choosing a note makes it the open note at once; else the test opens it. */
  opensNotes: boolean;
}

const initial: ShellState = {
  vault: null,
  selectedFolder: "",
  activePath: null,
  dirty: [],
  busy: false,
  refreshCounter: 0,
  searchFocusCounter: 0,
  searchActive: false,
  opensNotes: true,
};

const events: Array<{ kind: string; value?: unknown }> = [];
const handle = createRef<SidebarHandle>();
let change: (next: Partial<ShellState>) => void = () => {};
let latest = initial;

function StandIn() {
  const [state, setState] = useState(initial);
  latest = state;
  change = (next) => setState((now) => ({ ...now, ...next }));
  const dirtyPaths = useMemo(() => new Set(state.dirty), [state.dirty]);
  const record = (kind: string) => (value?: unknown) => void events.push({ kind, value });
  return (
    <FluentProvider theme={webLightTheme} style={{ display: "flex", height: "100vh" }}>
      <div className="sidebar-slot open" style={{ width: 400 }}>
        <Sidebar
          key={state.vault?.vaultId ?? ""}
          ref={handle}
          vault={state.vault}
          selectedFolder={state.selectedFolder}
          activePath={state.activePath}
          dirtyPaths={dirtyPaths}
          busy={state.busy}
          refreshCounter={state.refreshCounter}
          searchFocusCounter={state.searchFocusCounter}
          searchActive={state.searchActive}
          searchPanel={
            <form role="search" className="sidebar-search-form">
              <input className="sidebar-search-input" aria-label="노트 검색어" defaultValue="형태소" />
            </form>
          }
          onFolder={(path) => {
            record("folder")(path);
            change({ selectedFolder: path });
          }}
          onFile={(path) => {
            record("file")(path);
            if (latest.opensNotes) change({ activePath: path });
          }}
          onNew={record("new")}
          onOpen={record("open")}
          onRefresh={record("refresh")}
          onSettings={record("settings")}
          onError={record("error")}
        />
      </div>
      <main style={{ flex: 1 }}>
        <textarea aria-label="편집기" />
      </main>
    </FluentProvider>
  );
}

createRoot(document.getElementById("root")!).render(<StandIn />);

(window as any).sidebar = {
  events,
  set: (next: Partial<ShellState>) => flushSync(() => change(next)),
  state: () => latest,
  collapseAll: () => flushSync(() => handle.current?.collapseAll()),
};
