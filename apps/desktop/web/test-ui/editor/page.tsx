// The page the component tests drive: mounts an editor with recording callbacks.
import { createRoot, type Root } from "react-dom/client";
import { flushSync } from "react-dom";
import { createRef, useState } from "react";
import { OutlinePanel } from "../../src/outline/OutlinePanel";
import { outlineHeadings } from "../../src/outline/headings";
import { EditorView } from "@codemirror/view";
import { RichEditor, type EditorHandle } from "../../src/editor/RichEditor";
import { SourceEditor, type SourceEditorHandle } from "../../src/editor/SourceEditor";
import { SessionImageStore } from "../../src/editor/imageStore";
import { editorMode } from "../../src/editor/sourceText";

interface Recorded {
  kind: "change" | "pending" | "composing" | "save" | "copy";
  value: unknown;
  at: number;
}

const events: Recorded[] = [];
let root: Root | null = null;
const richHandle = createRef<EditorHandle>();
const sourceHandle = createRef<SourceEditorHandle>();
let imageStore = new SessionImageStore();

function record(kind: Recorded["kind"]) {
  return (value?: unknown) => void events.push({ kind, value, at: performance.now() });
}

function mount(text: string, options: { pendingListener?: boolean; mode?: "rich" | "source" } = {}) {
  const mode = options.mode ?? editorMode(text);
  root?.unmount();
  events.length = 0;
  imageStore.dispose();
  imageStore = new SessionImageStore();
  const host = document.getElementById("app")!;
  root = createRoot(host);
  const common = {
    initialContent: text,
    documentPath: "보관함 / 노트.md",
    onChange: record("change"),
    onPendingChange: options.pendingListener === false ? undefined : record("pending"),
    onComposing: record("composing"),
    onSave: record("save"),
    onCopy: record("copy"),
  };
  const started = performance.now();
  flushSync(() => {
    root!.render(
      mode === "source" ? <SourceEditor {...common} ref={sourceHandle} /> : <RichEditor {...common} imageStore={imageStore} ref={richHandle} />,
    );
  });
  return { mode, ms: performance.now() - started };
}

/** A rich editor with the outline panel beside it, the panel finding the editor's scroll area. */
function OutlinePage({ text }: { text: string }) {
  const [area, setArea] = useState<HTMLElement | null>(null);
  const [open, setOpen] = useState(true);
  return (
    <div style={{ display: "flex" }} ref={(node) => setArea(node?.querySelector<HTMLElement>(".document-scroll") ?? null)}>
      <div style={{ flex: 1, minWidth: 0 }}>
        <RichEditor initialContent={text} documentPath="보관함 / 노트.md" onChange={record("change")} onSave={record("save")} onCopy={record("copy")} imageStore={imageStore} ref={richHandle} />
      </div>
      <OutlinePanel entries={outlineHeadings(text)} open={open} mode="rich" onClose={() => setOpen(false)} scrollArea={area} />
    </div>
  );
}

function mountOutline(text: string) {
  root?.unmount();
  events.length = 0;
  root = createRoot(document.getElementById("app")!);
  flushSync(() => root!.render(<OutlinePage text={text} />));
}

Object.assign(window, {
  harness: {
    mount,
    mountOutline,
    events,
    rich: () => richHandle.current,
    source: () => sourceHandle.current,
    store: () => imageStore,
    view: () => EditorView.findFromDOM(document.querySelector(".cm-editor") as HTMLElement),
    editorMode,
    editor: () => (document.querySelector(".rich-editor") as unknown as { editor: unknown } | null)?.editor,
  },
});
