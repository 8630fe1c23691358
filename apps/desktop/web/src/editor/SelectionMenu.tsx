// The formatting menu a context-menu request opens over selected text.
import type { Editor } from "@tiptap/core";
import { NodeSelection } from "@tiptap/pm/state";
import { useEffect, useLayoutEffect, useRef, useState } from "react";
import type { GuardedAction } from "./RichEditor";
import { DropDown, ToolButton } from "./Toolbar";

const MARGIN = 6;

/** The menu's place: at the pointer, kept inside the window. */
export function menuPlacement(x: number, y: number, width: number, height: number, windowWidth: number, windowHeight: number) {
  const left = Math.max(MARGIN, Math.min(x + 2, windowWidth - width - MARGIN));
  const top = y + 4 + height <= windowHeight - MARGIN ? y + 4 : Math.max(MARGIN, y - height - 4);
  return { left, top };
}

function menuAllowed(editor: Editor): boolean {
  const { state, view } = editor;
  const sel = state.selection;
  if (view.composing || sel.empty || sel instanceof NodeSelection) return false;
  const dom = window.getSelection();
  if (!dom || !dom.anchorNode || !view.dom.contains(dom.anchorNode)) return false;
  let touchesCode = false;
  state.doc.nodesBetween(sel.from, sel.to, (node) => {
    if (node.type.name === "codeBlock") touchesCode = true;
    return !touchesCode;
  });
  for (let d = sel.$from.depth; d > 0; d--) if (sel.$from.node(d).type.name === "codeBlock") touchesCode = true;
  return !touchesCode && !editor.isActive("code");
}

function currentLevel(editor: Editor): number {
  const { from, to } = editor.state.selection;
  let level = 0;
  editor.state.doc.nodesBetween(from, to, (node) => {
    if (level || !node.isTextblock) return !level;
    if (node.type.name === "heading") level = Number(node.attrs.level);
    return false;
  });
  return level;
}

export function SelectionMenu({ editor, guard, onOpenLink }: { editor: Editor; guard: (a: GuardedAction) => void; onOpenLink: () => void }) {
  const [at, setAt] = useState<{ x: number; y: number } | null>(null);
  const [place, setPlace] = useState<{ left: number; top: number } | null>(null);
  const menu = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const dom = editor.view.dom;
    const onContext = (event: MouseEvent) => {
      if (editor.view.composing) return;
      event.preventDefault();
      if (!menuAllowed(editor)) return;
      if (event.clientX === 0 && event.clientY === 0 && event.button !== 2) {
        const start = editor.view.coordsAtPos(editor.state.selection.from);
        setAt({ x: start.left, y: start.bottom });
      } else setAt({ x: event.clientX, y: event.clientY });
    };
    dom.addEventListener("contextmenu", onContext);
    return () => dom.removeEventListener("contextmenu", onContext);
  }, [editor]);

  useEffect(() => {
    if (!at) return;
    const close = () => setAt(null);
    const onDown = (e: MouseEvent) => !menu.current?.contains(e.target as Node) && close();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        close();
        editor.commands.focus();
      }
    };
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey);
    window.addEventListener("scroll", close, true);
    window.addEventListener("resize", close);
    window.addEventListener("blur", close);
    editor.on("selectionUpdate", close);
    editor.on("update", close);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("scroll", close, true);
      window.removeEventListener("resize", close);
      window.removeEventListener("blur", close);
      editor.off("selectionUpdate", close);
      editor.off("update", close);
    };
  }, [at, editor]);

  useLayoutEffect(() => {
    if (!at || !menu.current) return setPlace(null);
    const r = menu.current.getBoundingClientRect();
    setPlace(menuPlacement(at.x, at.y, r.width, r.height, window.innerWidth, window.innerHeight));
  }, [at]);

  if (!at) return null;
  const item = (action: GuardedAction) => () => {
    setAt(null);
    guard(action);
  };
  const level = currentLevel(editor);
  const levels = ["본문", "제목 1", "제목 2", "제목 3"];
  return (
    <div
      ref={menu}
      className="selection-menu"
      role="toolbar"
      aria-label="선택 서식"
      style={{ position: "fixed", left: place?.left ?? at.x, top: place?.top ?? at.y, visibility: place ? "visible" : "hidden" }}
    >
      <DropDown
        label="제목"
        glyph="H"
        active={level > 0}
        items={levels.map((label, i) => ({
          label,
          active: level === i,
          onClick: item((e) => void (i === 0 ? e.chain().focus().setParagraph().run() : e.chain().focus().setHeading({ level: i as 1 | 2 | 3 }).run())),
        }))}
      />
      <ToolButton label="굵게" active={editor.isActive("bold")} onClick={item((e) => void e.chain().focus().toggleBold().run())} />
      <ToolButton label="기울임" active={editor.isActive("italic")} onClick={item((e) => void e.chain().focus().toggleItalic().run())} />
      <ToolButton label="취소선" active={editor.isActive("strike")} onClick={item((e) => void e.chain().focus().toggleStrike().run())} />
      <ToolButton label="밑줄" active={editor.isActive("underline")} onClick={item((e) => void e.chain().focus().toggleUnderline().run())} />
      <ToolButton label="링크" active={editor.isActive("link")} onClick={item(() => onOpenLink())} />
      <DropDown
        label="목록"
        items={[
          { label: "글머리 목록", onClick: item((e) => void e.chain().focus().toggleBulletList().run()) },
          { label: "번호 목록", onClick: item((e) => void e.chain().focus().toggleOrderedList().run()) },
        ]}
      />
      <ToolButton
        label="구분선"
        onClick={item((e) => {
          const end = e.state.selection.$to.end();
          e.chain().focus().setTextSelection(end).setHorizontalRule().run();
        })}
      />
    </div>
  );
}
