// The rich Markdown editor of one open note. It reports the note's text back
// after pauses in typing, never during input-method composition, and reports
// the loaded bytes unchanged while the document equals the one it loaded.
import { createDocument, type Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import { EditorState } from "@tiptap/pm/state";
import { EditorContent, useEditor } from "@tiptap/react";
import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type ReactNode, type Ref } from "react";
import type { DocNode } from "../markdown/doc";
import { splitFrontMatter } from "../markdown/frontMatter";
import { treeFromDom, type HtmlParser } from "../markdown/htmlParse";
import { readMarkdown } from "../markdown/reader";
import { isOpenableLink } from "../markdown/targets";
import { BlockTexts } from "./blockTexts";
import { FlushDebouncer, REPORT_MAX_WAIT_MS } from "./debouncer";
import { DocumentHeader } from "./DocumentHeader";
import { richExtensions } from "./extensions";
import { hasFarBlocks, HIDDEN_CLASS } from "./farBlocks";
import { FindPanel } from "./FindPanel";
import { ImageDialog, LinkDialog } from "./dialogs";
import type { SessionImageStore } from "./imageStore";
import { InlineCodeCopy } from "./InlineCodeCopy";
import { drawNearScreen, nextScreenName, SCREEN_ATTRIBUTE } from "./onScreen";
import { SelectionMenu } from "./SelectionMenu";
import { Toolbar } from "./Toolbar";
import { warmTypingPath } from "./warmUp";

export interface EditorHandle {
  flush(): boolean;
  pending(): boolean;
  discard(): void;
  reveal(text: string): void;
}

export interface RichEditorProps {
  initialContent: string;
  documentPath: string;
  onChange: (text: string) => void;
  onPendingChange?: (pending: boolean) => void;
  onComposing?: (composing: boolean) => void;
  onSave: () => void;
  saveLabel?: string;
  onDelete?: () => void;
  onCopy: () => void;
  toolbarEnd?: ReactNode;
  toolbarActions?: ReactNode;
  imageStore?: SessionImageStore;
  /** Opens a link outside the app (the shell's URL opener). */
  openUrl?: (url: string) => Promise<unknown> | void;
  children?: ReactNode;
  ref?: Ref<EditorHandle>;
}

const COMPOSITION_POLL_MS = 20;
const QUEUED_ACTION_LIFE_MS = 1000;

// Note HTML is parsed in a document that is never shown: nothing in it runs or loads.
const inertParser: HtmlParser = (html) => treeFromDom(new DOMParser().parseFromString(`<body>${html}</body>`, "text/html").body.childNodes);

/** True when `next` is `loaded` with one empty paragraph appended (the editor's trailing paragraph). */
function isTrailingParagraphOf(next: PmNode, loaded: PmNode): boolean {
  if (next.childCount !== loaded.childCount + 1) return false;
  const last = next.lastChild!;
  if (last.type.name !== "paragraph" || last.childCount !== 0) return false;
  if (last.attrs.indent || last.attrs.textAlign) return false;
  return next.content.cut(0, loaded.content.size).eq(loaded.content);
}

// No `content-visibility` on the blocks: in WebKitGTK a change of one block
// of a long note then costs a layout of seconds (every block is laid out in
// about 150 ms without it, and a change of one block in about 10 ms).
// The find highlights must show whatever the theme.
const EDITOR_STYLE = `
.rich-editor .find-match { background: #fef08a; }
.rich-editor .find-match-current { background: #fdba74; }
.rich-editor > .${HIDDEN_CLASS} { display: none; }
`;

function ensureEditorStyle(): void {
  if (document.getElementById("rich-editor-style")) return;
  const style = document.createElement("style");
  style.id = "rich-editor-style";
  style.textContent = EDITOR_STYLE;
  document.head.append(style);
}

/** The code blocks' picker and copy button rest while composition runs. */
function setCodeControlsDisabled(dom: Element, disabled: boolean): void {
  dom.querySelectorAll<HTMLSelectElement | HTMLButtonElement>(".code-block-controls select, .code-block-controls button").forEach((el) => (el.disabled = disabled));
}

/**
 * React saves the focused element's selection before every commit that
 * changes the page, and for an element whose `contentEditable` reads "true"
 * it counts the characters up to the selection by walking the element's
 * whole text: for a long note that walk costs more than a keystroke. The
 * editor keeps its own selection, so the property reads "inherit" to script
 * here; the attribute, which the browser goes by, stays as the view sets it.
 */
function hideEditableFromReact(dom: HTMLElement): void {
  const property = Object.getOwnPropertyDescriptor(HTMLElement.prototype, "contentEditable");
  if (!property?.set) return;
  Object.defineProperty(dom, "contentEditable", {
    configurable: true,
    get: () => "inherit",
    set: (value: string) => property.set!.call(dom, value),
  });
}

const EMPTY_DOC = { type: "doc", content: [{ type: "paragraph" }] };

export type GuardedAction = (editor: Editor) => void;

export function RichEditor(props: RichEditorProps) {
  const latest = useRef(props);
  latest.current = props;

  const [parts] = useState(() => {
    ensureEditorStyle();
    return splitFrontMatter(props.initialContent);
  });
  const [initialDoc] = useState<DocNode>(() => readMarkdown(parts.body, { parseHtml: inertParser }));

  const loaded = useRef<{ doc: PmNode | null; text: string }>({ doc: null, text: props.initialContent });
  const lastReported = useRef<PmNode | null>(null);
  const pendingSince = useRef<number | null>(null);
  const composing = useRef(false);
  const queue = useRef<Array<{ action: GuardedAction; at: number }>>([]);
  const compositionTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const editorRef = useRef<Editor | null>(null);
  const [blockTexts] = useState(() => new BlockTexts());
  const stopPreparing = useRef<() => void>(() => {});
  const stopWarming = useRef<() => void>(() => {});

  const [findOpen, setFindOpen] = useState(false);
  const [findStart, setFindStart] = useState("");
  const [findGeneration, setFindGeneration] = useState(0);
  const [focusRequest, setFocusRequest] = useState(0);
  const [linkOpen, setLinkOpen] = useState(false);
  const [imageOpen, setImageOpen] = useState(false);
  const [composingNow, setComposingNow] = useState(false);

  const emit = useCallback(() => {
    const editor = editorRef.current;
    if (!editor) return;
    const doc = editor.state.doc;
    if (!lastReported.current || !doc.eq(lastReported.current)) {
      const text =
        loaded.current.doc && doc.eq(loaded.current.doc) ? loaded.current.text : parts.prefix + blockTexts.write(doc);
      lastReported.current = doc;
      latest.current.onChange(text);
    }
    if (pendingSince.current !== null) {
      pendingSince.current = null;
      latest.current.onPendingChange?.(false);
    }
  }, [parts, blockTexts]);

  const debouncer = useMemo(() => new FlushDebouncer(emit), [emit]);

  const scheduleReport = useCallback(() => {
    if (!latest.current.onPendingChange) return emit();
    const waited = pendingSince.current === null ? 0 : Date.now() - pendingSince.current;
    debouncer.schedule(Math.max(0, REPORT_MAX_WAIT_MS - waited));
  }, [debouncer, emit]);

  const onDocumentChange = useCallback(
    (editor: Editor) => {
      const doc = editor.state.doc;
      const loadedDoc = loaded.current.doc;
      if (loadedDoc && isTrailingParagraphOf(doc, loadedDoc)) {
        const reportedLoaded = lastReported.current === loadedDoc;
        loaded.current.doc = doc;
        if (reportedLoaded && pendingSince.current === null) lastReported.current = doc;
        return;
      }
      if (latest.current.onPendingChange && pendingSince.current === null) {
        pendingSince.current = Date.now();
        latest.current.onPendingChange(true);
      }
      if (!composing.current) scheduleReport();
    },
    [scheduleReport],
  );

  const runQueue = useCallback(() => {
    const editor = editorRef.current;
    const now = Date.now();
    const queued = queue.current;
    queue.current = [];
    if (!editor || editor.isDestroyed || !queued.length) return;
    editor.view.focus();
    const due = queued.filter((q) => now - q.at <= QUEUED_ACTION_LIFE_MS);
    for (const q of due) q.action(editor);
  }, []);

  const guard = useCallback((action: GuardedAction) => {
    const editor = editorRef.current;
    if (!editor || editor.isDestroyed) return;
    if (!composing.current && !editor.view.composing) {
      action(editor);
      return;
    }
    queue.current.push({ action, at: Date.now() });
    (editor.view.dom as HTMLElement).blur();
  }, []);

  const [screenName] = useState(nextScreenName);
  const imageStore = props.imageStore;
  const extensions = useMemo(() => richExtensions({ imageStore, isComposing: () => composing.current }), [imageStore]);

  // The editor starts on an empty paragraph and gets the note once it sits in
  // the page: the view draws every block of a note when it is created and again
  // when the page gives it its node views, and a long note should be drawn once.
  const editor = useEditor(
    {
      extensions,
      content: EMPTY_DOC,
      shouldRerenderOnTransaction: false,
      immediatelyRender: true,
      editorProps: {
        attributes: {
          class: "rich-editor",
          role: "textbox",
          "aria-multiline": "true",
          "aria-label": "Markdown 편집기",
          spellcheck: "false",
          [SCREEN_ATTRIBUTE]: screenName,
        },
        handleClick: (_view, _pos, event) => {
          const anchor = (event.target as HTMLElement | null)?.closest("a");
          if (!anchor) return false;
          const href = anchor.getAttribute("href") ?? "";
          if ((event.ctrlKey || event.metaKey) && isOpenableLink(href)) {
            void Promise.resolve(latest.current.openUrl?.(href)).catch(() => undefined);
          }
          return true;
        },
      },
      onUpdate: ({ editor }) => onDocumentChange(editor),
      // Keys are about to come: a warm-up still going would only compete with them.
      onFocus: () => stopWarming.current(),
    },
    [],
  );
  editorRef.current = editor;

  const noteShown = useRef(false);
  useLayoutEffect(() => {
    if (!editor || editor.isDestroyed || noteShown.current) return;
    noteShown.current = true;
    hideEditableFromReact(editor.view.dom);
    const doc = createDocument(initialDoc as object, editor.schema);
    editor.view.updateState(EditorState.create({ doc, plugins: editor.state.plugins }));
    drawNearScreen(editor);
    loaded.current.doc = doc;
    lastReported.current = doc;
    // The warm-up first: the note's first key may come before the blocks are all written.
    stopWarming.current = hasFarBlocks(editor.state) ? warmTypingPath() : () => {};
    const stopWriting = blockTexts.prepare(doc);
    stopPreparing.current = () => {
      stopWriting();
      stopWarming.current();
    };
    // Lets the toolbar and the plugins see the note; no undo step, no report.
    editor.view.dispatch(editor.state.tr.setMeta("addToHistory", false));
  }, [editor, initialDoc, blockTexts]);

  // Closing: the editor goes before its content component unmounts, which
  // would otherwise draw the whole note once more, without node views, on
  // the way out (seconds for a long note holding the cursor).
  useLayoutEffect(
    () => () => {
      stopPreparing.current();
      if (editor && !editor.isDestroyed) editor.destroy();
    },
    [editor],
  );

  // Composition: nothing is reported while it runs; toolbar actions wait for its end.
  useEffect(() => {
    if (!editor) return;
    const dom = editor.view.dom;
    const start = () => {
      debouncer.cancel();
      if (compositionTimer.current) clearTimeout(compositionTimer.current);
      composing.current = true;
      setComposingNow(true);
      setCodeControlsDisabled(dom, true);
      latest.current.onComposing?.(true);
    };
    const end = () => {
      const settle = () => {
        if (editor.isDestroyed) return;
        if (editor.view.composing) {
          compositionTimer.current = setTimeout(settle, COMPOSITION_POLL_MS);
          return;
        }
        compositionTimer.current = null;
        composing.current = false;
        setComposingNow(false);
        setCodeControlsDisabled(dom, false);
        if (lastReported.current && !editor.state.doc.eq(lastReported.current)) scheduleReport();
        latest.current.onComposing?.(false);
        runQueue();
      };
      if (compositionTimer.current) clearTimeout(compositionTimer.current);
      compositionTimer.current = setTimeout(settle, COMPOSITION_POLL_MS);
    };
    dom.addEventListener("compositionstart", start);
    dom.addEventListener("compositionend", end);
    return () => {
      dom.removeEventListener("compositionstart", start);
      dom.removeEventListener("compositionend", end);
    };
  }, [editor, debouncer, scheduleReport, runQueue]);

  useEffect(
    () => () => {
      debouncer.cancel();
      if (compositionTimer.current) clearTimeout(compositionTimer.current);
      queue.current = [];
    },
    [debouncer],
  );

  const openFind = useCallback(() => {
    setFindOpen(true);
    setFocusRequest((n) => n + 1);
  }, []);

  // Mod+F anywhere in the window opens the panel instead of the browser's find.
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.altKey || event.shiftKey || event.key.toLowerCase() !== "f") return;
      if (event.isComposing || composing.current || linkOpen || imageOpen) return;
      const target = event.target as HTMLElement | null;
      if (target?.closest("[role='dialog']")) return;
      event.preventDefault();
      openFind();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [linkOpen, imageOpen, openFind]);

  useImperativeHandle(
    props.ref,
    () => ({
      flush: () => {
        const e = editorRef.current;
        if (!e || e.isDestroyed || composing.current || e.view.composing) return false;
        debouncer.cancel();
        emit();
        return true;
      },
      pending: () => pendingSince.current !== null,
      discard: () => debouncer.cancel(),
      reveal: (text: string) => {
        setFindStart(text);
        setFindGeneration((n) => n + 1);
        openFind();
      },
    }),
    [debouncer, emit, openFind],
  );

  const toggleFind = useCallback(() => {
    setFindStart("");
    setFindOpen((open) => {
      if (!open) setFocusRequest((n) => n + 1);
      return !open;
    });
  }, []);

  const closeFind = useCallback(() => setFindOpen(false), []);
  const dialogOpen = linkOpen || imageOpen;

  if (!editor) return null;
  return (
    <div className="rich-editor-frame">
      <Toolbar
        editor={editor}
        guard={guard}
        onOpenLink={() => setLinkOpen(true)}
        onOpenImage={() => setImageOpen(true)}
        onCopy={() => {
          if (!composing.current) latest.current.onCopy();
        }}
        onSave={() => latest.current.onSave()}
        saveLabel={props.saveLabel ?? "저장"}
        onDelete={props.onDelete ? () => latest.current.onDelete?.() : undefined}
        findOpen={findOpen}
        onToggleFind={toggleFind}
        toolbarActions={props.toolbarActions}
        toolbarEnd={props.toolbarEnd}
      />
      {findOpen ? (
        <FindPanel
          key={findGeneration}
          editor={editor}
          startText={findStart}
          focusRequest={focusRequest}
          composing={composingNow}
          onClose={closeFind}
        />
      ) : null}
      {props.children}
      <DocumentHeader documentPath={props.documentPath} frontMatter={parts.prefix.replace(/^\ufeff/, "")} />
      <div className="document-scroll">
        <EditorContent editor={editor} />
        {!dialogOpen ? <InlineCodeCopy editor={editor} /> : null}
        {!dialogOpen ? <SelectionMenu editor={editor} guard={guard} onOpenLink={() => setLinkOpen(true)} /> : null}
      </div>
      {linkOpen ? <LinkDialog editor={editor} onClose={() => setLinkOpen(false)} /> : null}
      {imageOpen ? <ImageDialog editor={editor} store={props.imageStore} onClose={() => setImageOpen(false)} /> : null}
    </div>
  );
}
