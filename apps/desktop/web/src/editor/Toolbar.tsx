// The formatting toolbar. Buttons never take the focus from the text, and
// every action goes through the composition guard.
import type { Editor } from "@tiptap/core";
import type { Transaction } from "@tiptap/pm/state";
import { useEffect, useState, type ReactNode } from "react";
import { HIGHLIGHT_COLOURS, inFirstTableRow } from "./extensions";
import type { GuardedAction } from "./RichEditor";

const keepFocus = (event: { preventDefault(): void }) => event.preventDefault();

export function ToolButton(props: { label: string; onClick: () => void; active?: boolean; disabled?: boolean; children?: ReactNode; className?: string }) {
  return (
    <button
      type="button"
      className={props.className}
      title={props.label}
      aria-label={props.label}
      aria-pressed={props.active ?? false}
      disabled={props.disabled}
      onMouseDown={keepFocus}
      onClick={props.onClick}
    >
      {props.children ?? props.label}
    </button>
  );
}

export interface MenuItem {
  label: string;
  onClick: () => void;
  active?: boolean;
  disabled?: boolean;
  swatch?: string;
}

export function DropDown(props: { label: string; glyph?: string; items: MenuItem[]; active?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <span className="toolbar-dropdown">
      <button
        type="button"
        title={props.label}
        aria-label={props.label}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-pressed={props.active ?? false}
        onMouseDown={keepFocus}
        onClick={() => setOpen((o) => !o)}
      >
        {props.glyph ?? props.label}
      </button>
      {open ? (
        <span role="menu" aria-label={props.label} className="toolbar-menu">
          {props.items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              disabled={item.disabled}
              onMouseDown={keepFocus}
              onClick={() => {
                setOpen(false);
                item.onClick();
              }}
            >
              {item.swatch ? <span className="swatch" style={{ background: item.swatch }} /> : null}
              {item.label + (item.active ? " ✓" : "")}
            </button>
          ))}
        </span>
      ) : null}
    </span>
  );
}

interface ToolbarProps {
  editor: Editor;
  guard: (action: GuardedAction) => void;
  onOpenLink: () => void;
  onOpenImage: () => void;
  onCopy: () => void;
  onSave: () => void;
  saveLabel: string;
  onDelete: (() => void) | undefined;
  findOpen: boolean;
  onToggleFind: () => void;
  toolbarActions: ReactNode;
  toolbarEnd: ReactNode;
}

function toolbarState(editor: Editor) {
  const can = editor.can();
  const inCode = editor.isActive("codeBlock");
  const inTable = editor.isActive("table");
  const firstRow = inFirstTableRow(editor.state);
  return {
    undo: can.undo(),
    redo: can.redo(),
    paragraph: editor.isActive("paragraph"),
    headings: [1, 2, 3].map((level) => ({ active: editor.isActive("heading", { level }), can: can.toggleHeading({ level: level as 1 | 2 | 3 }) })),
    bulletList: editor.isActive("bulletList"),
    orderedList: editor.isActive("orderedList"),
    taskList: editor.isActive("taskList"),
    canBullet: can.toggleBulletList(),
    canOrdered: can.toggleOrderedList(),
    canTask: can.toggleTaskList(),
    canIndent: can.indent(),
    canOutdent: can.outdent(),
    marks: (["bold", "italic", "strike", "underline"] as const).map((name) => ({
      name,
      active: editor.isActive(name),
      can: can.toggleMark(name),
    })),
    highlight: HIGHLIGHT_COLOURS.map(([, color]) => editor.isActive("highlight", { color })),
    anyHighlight: editor.isActive("highlight"),
    canHighlight: can.setHighlight({ color: HIGHLIGHT_COLOURS[0][1] }),
    link: editor.isActive("link"),
    image: editor.isActive("image"),
    inCode,
    inTable,
    canInsertTable: !inTable && can.insertTable({ rows: 3, cols: 3, withHeaderRow: true }),
    canRowBefore: inTable && !firstRow && can.addRowBefore(),
    canRowAfter: inTable && can.addRowAfter(),
    canColBefore: inTable && can.addColumnBefore(),
    canColAfter: inTable && can.addColumnAfter(),
    canDeleteRow: inTable && !firstRow && can.deleteRow(),
    canDeleteColumn: inTable && can.deleteColumn(),
    canDeleteTable: inTable && can.deleteTable(),
    blockquote: editor.isActive("blockquote"),
    codeBlock: inCode,
    superscript: editor.isActive("superscript"),
    subscript: editor.isActive("subscript"),
    align: (["left", "center", "right", "justify"] as const).map((a) => ({ active: editor.isActive({ textAlign: a }), can: !inCode && can.setTextAlign(a) })),
  };
}

type ToolbarState = ReturnType<typeof toolbarState>;

/**
 * The toolbar's state, worked out again after every change of the editor in
 * a task of its own, so that neither a keystroke nor the click that puts the
 * cursor into a note waits for some twenty command checks.
 */
function useToolbarState(editor: Editor): ToolbarState {
  const [state, setState] = useState(() => toolbarState(editor));
  useEffect(() => {
    let timer: ReturnType<typeof setTimeout> | null = null;
    let shown = JSON.stringify(state);
    let seen: unknown = null;
    const refresh = () => {
      timer = null;
      if (editor.isDestroyed) return;
      seen = editor.state.doc;
      const next = toolbarState(editor);
      const text = JSON.stringify(next);
      if (text === shown) return;
      shown = text;
      setState(next);
    };
    const onTransaction = ({ transaction }: { transaction: Transaction }) => {
      // A change of nothing but its metadata (focus, blur, a search) leaves the toolbar as it is.
      if (!transaction.docChanged && !transaction.selectionSet && !transaction.storedMarksSet && editor.state.doc === seen) return;
      if (!timer) timer = setTimeout(refresh, 0);
    };
    refresh();
    editor.on("transaction", onTransaction);
    return () => {
      editor.off("transaction", onTransaction);
      if (timer) clearTimeout(timer);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps -- `state` only seeds what was last shown
  }, [editor]);
  return state;
}

export function Toolbar(props: ToolbarProps) {
  const { editor, guard } = props;
  const s = useToolbarState(editor);
  const run = (action: (chain: ReturnType<Editor["chain"]>) => ReturnType<Editor["chain"]>) => () => guard((e) => void action(e.chain().focus()).run());
  const headingLabels = ["제목 1", "제목 2", "제목 3"];
  const markLabels: Record<string, string> = { bold: "굵게", italic: "기울임", strike: "취소선", underline: "밑줄" };
  const alignLabels = ["왼쪽 정렬", "가운데 정렬", "오른쪽 정렬", "양쪽 정렬"];
  const aligns = ["left", "center", "right", "justify"] as const;

  return (
    <div className="editor-toolbar folio-toolbar" role="toolbar" aria-label="문서 서식">
      <div role="group" aria-label="편집 이력">
        <ToolButton label="실행 취소" disabled={!s.undo} onClick={run((c) => c.undo())} />
        <ToolButton label="다시 실행" disabled={!s.redo} onClick={run((c) => c.redo())} />
      </div>
      <div role="group" aria-label="문단과 목록">
        <DropDown
          label="문단 스타일"
          glyph="H"
          items={[
            { label: "본문", active: s.paragraph, onClick: run((c) => c.setParagraph()) },
            ...headingLabels.map((label, i) => ({
              label,
              active: s.headings[i]!.active,
              disabled: !s.headings[i]!.can,
              onClick: run((c) => c.toggleHeading({ level: (i + 1) as 1 | 2 | 3 })),
            })),
          ]}
        />
        <DropDown
          label="목록"
          items={[
            { label: "글머리 목록", active: s.bulletList, disabled: !s.canBullet, onClick: run((c) => c.toggleBulletList()) },
            { label: "번호 목록", active: s.orderedList, disabled: !s.canOrdered, onClick: run((c) => c.toggleOrderedList()) },
            { label: "체크리스트", active: s.taskList, disabled: !s.canTask, onClick: run((c) => c.toggleTaskList()) },
            { label: "들여쓰기", disabled: !s.canIndent, onClick: run((c) => c.indent()) },
            { label: "내어쓰기", disabled: !s.canOutdent, onClick: run((c) => c.outdent()) },
          ]}
        />
        <ToolButton label="구분선" onClick={run((c) => c.setHorizontalRule())} />
      </div>
      <div role="group" aria-label="글자 서식">
        {s.marks.map((m) => (
          <ToolButton key={m.name} label={markLabels[m.name]!} active={m.active} disabled={!m.can} onClick={run((c) => c.toggleMark(m.name))} />
        ))}
        <DropDown
          label="형광펜"
          active={s.anyHighlight}
          items={[
            ...HIGHLIGHT_COLOURS.map(([label, color], i) => ({
              label: `${label} 형광펜`,
              swatch: color,
              active: s.highlight[i],
              disabled: !s.canHighlight,
              onClick: run((c) => c.setHighlight({ color })),
            })),
            { label: "형광펜 제거", disabled: !s.anyHighlight, onClick: run((c) => c.unsetHighlight()) },
          ]}
        />
      </div>
      <div role="group" aria-label="삽입과 첨자">
        <ToolButton label="링크" active={s.link} disabled={s.inCode} onClick={() => guard(() => props.onOpenLink())} />
        <DropDown
          label="표"
          active={s.inTable}
          items={[
            { label: "표 삽입 (3 × 3)", disabled: !s.canInsertTable, onClick: run((c) => c.insertTable({ rows: 3, cols: 3, withHeaderRow: true })) },
            { label: "위에 행 추가", disabled: !s.canRowBefore, onClick: run((c) => c.addRowBefore()) },
            { label: "아래에 행 추가", disabled: !s.canRowAfter, onClick: run((c) => c.addRowAfter()) },
            { label: "왼쪽에 열 추가", disabled: !s.canColBefore, onClick: run((c) => c.addColumnBefore()) },
            { label: "오른쪽에 열 추가", disabled: !s.canColAfter, onClick: run((c) => c.addColumnAfter()) },
            { label: "행 삭제", disabled: !s.canDeleteRow, onClick: run((c) => c.deleteRow()) },
            { label: "열 삭제", disabled: !s.canDeleteColumn, onClick: run((c) => c.deleteColumn()) },
            { label: "표 삭제", disabled: !s.canDeleteTable, onClick: run((c) => c.deleteTable()) },
          ]}
        />
        <ToolButton label="이미지 추가" active={s.image} disabled={s.inCode} onClick={() => guard(() => props.onOpenImage())} />
        <ToolButton label="인용" active={s.blockquote} onClick={run((c) => c.toggleBlockquote())} />
        <ToolButton label="코드 블록" active={s.codeBlock} onClick={run((c) => c.toggleCodeBlock())} />
        <ToolButton label="위 첨자" active={s.superscript} onClick={run((c) => c.unsetSubscript().toggleSuperscript())} />
        <ToolButton label="아래 첨자" active={s.subscript} onClick={run((c) => c.unsetSuperscript().toggleSubscript())} />
      </div>
      <div role="group" aria-label="문단 정렬">
        {s.align.map((a, i) => (
          <ToolButton key={aligns[i]} label={alignLabels[i]!} active={a.active} disabled={!a.can} onClick={run((c) => c.setTextAlign(aligns[i]!))} />
        ))}
      </div>
      <div role="group" aria-label="문서 저장과 복사">
        <ToolButton label="본문 Markdown 복사" onClick={props.onCopy} />
        <ToolButton label={props.saveLabel} onClick={props.onSave} />
        {props.onDelete ? <ToolButton label="Markdown 파일 삭제" onClick={props.onDelete} /> : null}
      </div>
      {props.toolbarActions ? <div role="group">{props.toolbarActions}</div> : null}
      <div role="group" aria-label="추가 문서 도구">
        <ToolButton label="본문 찾기 및 바꾸기" active={props.findOpen} onClick={props.onToggleFind} />
        {props.toolbarEnd}
      </div>
    </div>
  );
}
