// The active note's banners, its editor (rich, or source for large notes) and the outline beside it.
import "./document.css";
import { Button } from "@fluentui/react-components";
import { useCallback, useEffect, useMemo, useState } from "react";
import type { VaultInfo } from "../api/commands";
import { RichEditor } from "../editor/RichEditor";
import { SourceEditor } from "../editor/SourceEditor";
import { ToolButton } from "../editor/Toolbar";
import { outlineHeadings } from "../outline/headings";
import { OutlinePanel } from "../outline/OutlinePanel";
import type { EditorControl, SessionsController } from "./controller";
import { errorWithoutCode, type DocumentSession } from "./session";

export interface DocumentAreaProps {
  controller: SessionsController;
  vault: VaultInfo;
  session: DocumentSession;
  outlineOpen: boolean;
  onToggleOutline: () => void;
  openUrl: (url: string) => Promise<unknown> | void;
}

export function SessionBanners({ controller, session }: { controller: SessionsController; session: DocumentSession }) {
  return (
    <>
      {session.draftError ? (
        <div className="editor-banner draft-error-banner" role="alert">
          복구용 임시 저장 실패: {session.draftError} 앱을 닫기 전에 원본 저장 또는 복사를 해 주세요.
        </div>
      ) : null}
      {session.error ? (
        <div className="editor-banner save-error-banner" role="alert">
          <span>{errorWithoutCode(session.error)} 편집한 내용은 유지됩니다.</span>
          <Button
            size="small"
            disabled={session.error.startsWith("CONFLICT:")}
            onClick={() => void controller.save(session.snapshot.relativePath, true)}
          >
            {session.error.startsWith("RECOVERED:") ? "복구 내용 저장" : "다시 저장"}
          </Button>
          <Button size="small" onClick={() => controller.openReread()}>
            디스크 파일 다시 읽기
          </Button>
          <Button size="small" onClick={() => void controller.copy()}>
            편집 내용 복사
          </Button>
        </div>
      ) : null}
    </>
  );
}

export function DocumentArea({ controller, vault, session, outlineOpen, onToggleOutline, openUrl }: DocumentAreaProps) {
  const path = session.snapshot.relativePath;
  const identity = `${path}:${session.generation}`;
  const [handle, setHandle] = useState<EditorControl | null>(null);
  const [pane, setPane] = useState<HTMLElement | null>(null);
  const [scrollArea, setScrollArea] = useState<HTMLElement | null>(null);

  const bindEditor = useCallback(
    (editor: EditorControl | null) => {
      controller.setEditor(editor);
      setHandle(editor);
    },
    [controller],
  );

  useEffect(() => {
    setScrollArea(pane?.querySelector<HTMLElement>(session.mode === "source" ? ".cm-scroller" : ".document-scroll") ?? null);
  }, [pane, identity, session.mode]);

  const headings = useMemo(() => (outlineOpen ? outlineHeadings(session.draft) : []), [outlineOpen, session.draft]);

  const common = {
    initialContent: session.draft,
    documentPath: `${vault.name} / ${path}`,
    onChange: (text: string) => controller.editorChanged(path, text),
    onPendingChange: (pending: boolean) => controller.editorPending(path, pending),
    onComposing: controller.setComposing,
    onSave: () => void controller.save(path, true),
    onDelete: () => void controller.runWhenIdle(() => void controller.requestDelete(path)),
    onCopy: () => void controller.copy(),
    toolbarEnd: <ToolButton label="목차 토글" onClick={onToggleOutline} />,
  };

  return (
    <>
      <section className="editor-pane" aria-label="문서 편집 영역" ref={setPane}>
        {session.mode === "source" ? (
          <SourceEditor key={identity} {...common} ref={bindEditor} />
        ) : (
          <RichEditor key={identity} {...common} imageStore={controller.imageStore(path)} openUrl={openUrl} ref={bindEditor} />
        )}
      </section>
      {outlineOpen ? (
        <div className="outline-slot">
          <OutlinePanel
            entries={headings}
            open
            mode={session.mode}
            onClose={onToggleOutline}
            scrollArea={scrollArea}
            source={session.mode === "source" && handle?.currentLine && handle.jumpToLine ? (handle as Required<EditorControl>) : null}
          />
        </div>
      ) : null}
    </>
  );
}
