// The settings dialog: a navigation column and one page at a time, each page isolated by its
// own error boundary. Unlike the shell's dialogs it closes on Escape and on a click outside.
import "./settings.css";
import { Button, Dialog, DialogSurface } from "@fluentui/react-components";
import { DismissRegular } from "@fluentui/react-icons";
import { useEffect, useState, type ReactNode } from "react";
import { AgentsPage } from "../agents/AgentsPage";
import type { AgentsController } from "../agents/controller";
import type { UpdateController } from "../update/controller";
import { UpdateSection } from "../update/UpdateViews";
import { AboutPage } from "./AboutPage";
import { GeneralPage, type AppearanceProps, type AutoSaveProps } from "./GeneralPage";
import { PageBoundary } from "./PageBoundary";
import { SearchPage } from "./SearchPage";
import type { KeywordData, SemanticData } from "./searchData";
import { ShortcutsPage } from "./ShortcutsPage";
import type { StaleOperations } from "./StorageSection";

export type SettingsPage = "general" | "search" | "agents" | "shortcuts" | "about";

const pageLabels: Record<SettingsPage, string> = {
  general: "일반",
  search: "검색",
  agents: "에이전트",
  shortcuts: "단축키",
  about: "정보",
};

export interface SettingsDialogProps extends AppearanceProps {
  open: boolean;
  onClose(): void;
  /** The page to show when the dialog opens; without one the page last shown stays. */
  page?: SettingsPage | null;
  autoSave: AutoSaveProps;
  recoveryActions?: ReactNode;
  keyword: KeywordData;
  semantic: SemanticData;
  agents?: AgentsController | null;
  update?: UpdateController | null;
  stale?: StaleOperations | null;
  macos: boolean;
}

export function SettingsDialog(props: SettingsDialogProps) {
  const { open, onClose, page: requested } = props;
  const [page, setPage] = useState<SettingsPage>("general");
  const agents = props.agents?.available ? props.agents : null;
  const pages: SettingsPage[] = ["general", "search", ...(agents ? (["agents"] as const) : []), "shortcuts", "about"];

  useEffect(() => {
    if (open && requested) setPage(requested);
  }, [open, requested]);
  const shown = pages.includes(page) ? page : "general";

  return (
    <Dialog open={open} modalType="modal" onOpenChange={(_event, data) => !data.open && onClose()}>
      <DialogSurface className="settings-dialog" aria-label="설정">
        <div className="settings-layout">
          <nav className="settings-nav" aria-label="설정 분류">
            <h2 className="settings-title">설정</h2>
            {pages.map((id) => (
              <Button
                key={id}
                appearance={id === shown ? "secondary" : "subtle"}
                aria-current={id === shown ? "page" : undefined}
                className="settings-nav-item"
                onClick={() => setPage(id)}
              >
                {pageLabels[id]}
              </Button>
            ))}
          </nav>
          <div className="settings-page" tabIndex={shown === "shortcuts" ? 0 : undefined} data-page={shown}>
            <PageBoundary key={shown}>{renderPage(shown, props, agents)}</PageBoundary>
          </div>
          <Button
            className="settings-close"
            appearance="subtle"
            icon={<DismissRegular />}
            aria-label="닫기"
            title="닫기"
            onClick={onClose}
          />
        </div>
      </DialogSurface>
    </Dialog>
  );
}

function renderPage(page: SettingsPage, props: SettingsDialogProps, agents: AgentsController | null): ReactNode {
  switch (page) {
    case "general":
      return (
        <GeneralPage
          preferences={props.preferences}
          onPreferencesChange={props.onPreferencesChange}
          autoSave={props.autoSave}
          recoveryActions={props.recoveryActions}
        />
      );
    case "search":
      return <SearchPage keyword={props.keyword} semantic={props.semantic} />;
    case "agents":
      return agents ? <AgentsPage controller={agents} /> : null;
    case "shortcuts":
      return <ShortcutsPage macos={props.macos} />;
    case "about":
      return (
        <AboutPage
          update={props.update ? <UpdateSection controller={props.update} /> : undefined}
          stale={props.stale ?? undefined}
        />
      );
  }
}
