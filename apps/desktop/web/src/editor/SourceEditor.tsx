// Large notes are edited as plain source. Only LF splits lines; each line break
// keeps whether the note had CRLF there, so untouched lines keep their bytes and
// undo gives back the exact text.
import { defaultKeymap, history, historyKeymap, invertedEffects, redo, redoDepth, undo, undoDepth } from "@codemirror/commands";
import { openSearchPanel, search, searchKeymap } from "@codemirror/search";
import { EditorState, StateEffect, StateField, type ChangeSet, type Text, type Transaction } from "@codemirror/state";
import { EditorView, keymap, lineNumbers } from "@codemirror/view";
import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type ReactNode, type Ref } from "react";
import { FlushDebouncer, REPORT_MAX_WAIT_MS } from "./debouncer";
import { DocumentHeader } from "./DocumentHeader";
import { applyLineEdits, joinLines, layoutSource, patchText, uniformSeparator, type LineEdit } from "./sourceText";
import { ToolButton } from "./Toolbar";

export interface SourceEditorHandle {
  flush(): boolean;
  pending(): boolean;
  discard(): void;
  currentLine(): number;
  jumpToLine(line: number): void;
}

export interface SourceEditorProps {
  initialContent: string;
  documentPath: string;
  onChange: (text: string) => void;
  onPendingChange?: (pending: boolean) => void;
  onComposing?: (composing: boolean) => void;
  onSave: () => void;
  onDelete?: () => void;
  onCopy: () => void;
  toolbarEnd?: ReactNode;
  ref?: Ref<SourceEditorHandle>;
}

export const SEARCH_PHRASES: Record<string, string> = {
  Find: "찾기",
  Replace: "바꿀 내용",
  next: "다음",
  previous: "이전",
  all: "전체 선택",
  "match case": "대소문자 구분",
  regexp: "정규식",
  "by word": "단어 단위",
  replace: "바꾸기",
  "replace all": "모두 바꾸기",
  close: "찾기 닫기",
};

const COMPOSITION_POLL_MS = 20;

/** Puts back the break flags a history step had; applied when undo or redo restores it. */
const restoreBreaks = StateEffect.define<readonly boolean[]>();

function breakField(separatorCrlf: boolean, initial: readonly boolean[]) {
  return StateField.define<readonly boolean[]>({
    create: () => initial,
    update(value, tr: Transaction) {
      let restored: readonly boolean[] | null = null;
      for (const e of tr.effects) if (e.is(restoreBreaks)) restored = e.value;
      if (restored) return restored;
      if (!tr.docChanged) return value;
      const edits: LineEdit[] = [];
      const old = tr.startState.doc;
      tr.changes.iterChanges((fromA, toA, _fromB, _toB, inserted) => {
        edits.push({ fromLine: old.lineAt(fromA).number - 1, toLine: old.lineAt(toA).number - 1, insertedBreaks: inserted.lines - 1 });
      });
      return applyLineEdits(value, edits, separatorCrlf);
    },
  });
}

export function SourceEditor(props: SourceEditorProps) {
  const latest = useRef(props);
  latest.current = props;
  const host = useRef<HTMLDivElement>(null);
  const view = useRef<EditorView | null>(null);
  const pendingSince = useRef<number | null>(null);
  const composing = useRef(false);
  const queue = useRef<Array<() => void>>([]);
  const compositionTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [history_, setHistory] = useState({ undo: false, redo: false });

  const [loadedText] = useState(props.initialContent);
  const [layout] = useState(() => layoutSource(loadedText));
  const breaks = useMemo(() => breakField(layout.separatorCrlf, layout.crlf), [layout]);

  // The text last reported (at first the note as loaded), the editor's text it
  // was written from, and the changes made since: a report of a large note
  // writes only what changed when every break is alike.
  const reported = useRef<{ text: string; doc: Text | null; separator: "\n" | "\r\n" | null }>({ text: loadedText, doc: null, separator: null });
  const unreported = useRef<ChangeSet | null>(null);

  const report = useCallback(() => {
    const v = view.current;
    if (!v || pendingSince.current === null) return;
    const last = reported.current;
    const changes = unreported.current;
    const separator = uniformSeparator(v.state.field(breaks));
    const text =
      separator && separator === last.separator && last.doc && changes
        ? patchText(last.text, last.doc, changes, separator)
        : joinLines(v.state.doc, v.state.field(breaks));
    reported.current = { text, doc: v.state.doc, separator };
    unreported.current = null;
    latest.current.onChange(text);
    pendingSince.current = null;
    latest.current.onPendingChange?.(false);
  }, [breaks]);

  const debouncer = useMemo(() => new FlushDebouncer(report), [report]);

  const schedule = useCallback(() => {
    const waited = pendingSince.current === null ? 0 : Date.now() - pendingSince.current;
    debouncer.schedule(Math.max(0, REPORT_MAX_WAIT_MS - waited));
  }, [debouncer]);

  useEffect(() => {
    const state = EditorState.create({
      doc: layout.visible,
      extensions: [
        EditorState.lineSeparator.of("\n"),
        EditorState.phrases.of(SEARCH_PHRASES),
        breaks,
        invertedEffects.of((tr) => {
          const before = tr.startState.field(breaks);
          return before === tr.state.field(breaks) ? [] : [restoreBreaks.of(before)];
        }),
        lineNumbers(),
        EditorView.lineWrapping,
        history(),
        search({ top: true }),
        keymap.of([{ key: "Mod-z", run: undo, preventDefault: true }, { key: "Mod-Shift-z", run: redo, preventDefault: true }, ...searchKeymap, ...historyKeymap, ...defaultKeymap]),
        EditorView.contentAttributes.of({ "aria-label": "Markdown 원문", spellcheck: "false" }),
        EditorView.updateListener.of((update) => {
          if (!update.docChanged) return;
          unreported.current = unreported.current ? unreported.current.compose(update.changes) : update.changes;
          if (pendingSince.current === null) {
            pendingSince.current = Date.now();
            latest.current.onPendingChange?.(true);
          }
          if (!composing.current) schedule();
          setHistory({ undo: undoDepth(update.state) > 0, redo: redoDepth(update.state) > 0 });
        }),
      ],
    });
    const v = new EditorView({ state, parent: host.current! });
    reported.current = { text: loadedText, doc: state.doc, separator: uniformSeparator(layout.crlf) };
    unreported.current = null;
    view.current = v;

    const start = () => {
      debouncer.cancel();
      composing.current = true;
      latest.current.onComposing?.(true);
    };
    const end = () => {
      const settle = () => {
        if (view.current !== v) return;
        if (v.composing) {
          compositionTimer.current = setTimeout(settle, COMPOSITION_POLL_MS);
          return;
        }
        compositionTimer.current = null;
        composing.current = false;
        if (pendingSince.current !== null) schedule();
        latest.current.onComposing?.(false);
        const actions = queue.current;
        queue.current = [];
        for (const action of actions) action();
      };
      if (compositionTimer.current) clearTimeout(compositionTimer.current);
      compositionTimer.current = setTimeout(settle, COMPOSITION_POLL_MS);
    };
    v.contentDOM.addEventListener("compositionstart", start);
    v.contentDOM.addEventListener("compositionend", end);
    return () => {
      debouncer.cancel();
      if (compositionTimer.current) clearTimeout(compositionTimer.current);
      v.contentDOM.removeEventListener("compositionstart", start);
      v.contentDOM.removeEventListener("compositionend", end);
      view.current = null;
      v.destroy();
    };
  }, [layout, breaks, debouncer, schedule]);

  const act = (action: (v: EditorView) => void) => () => {
    const v = view.current;
    if (!v) return;
    const run = () => {
      action(v);
      v.focus();
    };
    if (composing.current || v.composing) {
      queue.current.push(run);
      v.contentDOM.blur();
    } else run();
  };

  useImperativeHandle(
    props.ref,
    () => ({
      flush: () => {
        if (!view.current || composing.current || view.current.composing) return false;
        debouncer.cancel();
        report();
        return true;
      },
      pending: () => pendingSince.current !== null,
      discard: () => debouncer.cancel(),
      currentLine: () => {
        const v = view.current;
        return v ? v.state.doc.lineAt(v.state.selection.main.head).number : 1;
      },
      jumpToLine: (line: number) => {
        const v = view.current;
        if (!v || composing.current || v.composing) return;
        debouncer.cancel();
        report();
        const target = v.state.doc.line(Math.max(1, Math.min(Math.floor(line) || 1, v.state.doc.lines)));
        v.dispatch({ selection: { anchor: target.from }, effects: EditorView.scrollIntoView(target.from, { y: "start" }) });
        v.focus();
      },
    }),
    [debouncer, report],
  );

  return (
    <div className="source-editor-frame">
      <div className="source-toolbar" role="toolbar" aria-label="원문 편집 도구">
        <div className="source-actions" role="group">
          <ToolButton label="실행 취소" disabled={!history_.undo} onClick={act((v) => undo(v))} />
          <ToolButton label="다시 실행" disabled={!history_.redo} onClick={act((v) => redo(v))} />
          <ToolButton label="저장" onClick={act(() => latest.current.onSave())} />
          {props.onDelete ? <ToolButton label="Markdown 파일 삭제" onClick={act(() => latest.current.onDelete?.())} /> : null}
          <ToolButton label="본문 Markdown 복사" onClick={act(() => latest.current.onCopy())} />
        </div>
        <span className="source-mode-label">원문 편집</span>
        <div role="group">
          <ToolButton
            label="본문 찾기"
            onClick={act((v) => void openSearchPanel(v))}
          />
          {props.toolbarEnd}
        </div>
      </div>
      <DocumentHeader documentPath={props.documentPath} />
      <p className="source-size-notice">5 MiB 이상 문서는 원문으로 엽니다. 편집하고 저장할 수 있습니다.</p>
      <div ref={host} className="large-source-editor" />
    </div>
  );
}
