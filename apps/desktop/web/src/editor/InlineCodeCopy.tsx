// A copy button over the inline code under the pointer or holding the cursor.
import type { Editor } from "@tiptap/core";
import { useEffect, useRef, useState } from "react";

const HIDE_DELAY_MS = 200;
const FEEDBACK_MS = 2000;

export function InlineCodeCopy({ editor }: { editor: Editor }) {
  const [target, setTarget] = useState<HTMLElement | null>(null);
  const [label, setLabel] = useState("인라인 코드 복사");
  const hideTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const feedbackTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    const dom = editor.view.dom;
    const cancelHide = () => {
      if (hideTimer.current) clearTimeout(hideTimer.current);
      hideTimer.current = null;
    };
    const hideSoon = () => {
      cancelHide();
      hideTimer.current = setTimeout(() => setTarget(null), HIDE_DELAY_MS);
    };
    const inlineCode = (node: EventTarget | Node | null): HTMLElement | null => {
      const el = node instanceof HTMLElement ? node : node instanceof Node ? node.parentElement : null;
      const code = el?.closest("code");
      return code && !code.closest("pre") && dom.contains(code) ? (code as HTMLElement) : null;
    };
    const onOver = (e: MouseEvent) => {
      const code = inlineCode(e.target);
      if (code && !editor.view.composing) {
        cancelHide();
        setTarget(code);
      }
    };
    const onOut = (e: MouseEvent) => {
      if (inlineCode(e.target) && !(e.relatedTarget as HTMLElement | null)?.closest?.(".inline-code-copy")) hideSoon();
    };
    const onSelection = () => {
      const { node } = editor.view.domAtPos(editor.state.selection.from);
      const code = editor.isActive("code") ? inlineCode(node) : null;
      if (code) setTarget(code);
      else setTarget((t) => (t && t.matches(":hover") ? t : null));
    };
    const hide = () => setTarget(null);
    dom.addEventListener("mouseover", onOver);
    dom.addEventListener("mouseout", onOut);
    dom.addEventListener("compositionstart", hide);
    window.addEventListener("scroll", hide, true);
    window.addEventListener("resize", hide);
    editor.on("selectionUpdate", onSelection);
    editor.on("update", hide);
    return () => {
      cancelHide();
      if (feedbackTimer.current) clearTimeout(feedbackTimer.current);
      dom.removeEventListener("mouseover", onOver);
      dom.removeEventListener("mouseout", onOut);
      dom.removeEventListener("compositionstart", hide);
      window.removeEventListener("scroll", hide, true);
      window.removeEventListener("resize", hide);
      editor.off("selectionUpdate", onSelection);
      editor.off("update", hide);
    };
  }, [editor]);

  if (!target || !target.isConnected) return null;
  const rect = target.getBoundingClientRect();
  const scroller = target.closest(".document-scroll")?.getBoundingClientRect();
  if (scroller && (rect.bottom < scroller.top || rect.top > scroller.bottom)) return null;
  const left = Math.max(6, Math.min(rect.right - 28, window.innerWidth - 34));
  const topLimit = scroller ? Math.max(scroller.top, 0) : 0;
  const rawTop = rect.top - 30 >= topLimit ? rect.top - 30 : rect.bottom + 2;
  const top = Math.max(6, Math.min(rawTop, window.innerHeight - 34));

  const copy = async () => {
    if (!target.isConnected || editor.view.composing) return;
    let text = "복사됨";
    try {
      await navigator.clipboard.writeText(target.textContent ?? "");
    } catch {
      text = "복사 실패";
    }
    setLabel(text);
    if (feedbackTimer.current) clearTimeout(feedbackTimer.current);
    feedbackTimer.current = setTimeout(() => setLabel("인라인 코드 복사"), FEEDBACK_MS);
  };
  return (
    <button
      type="button"
      className="inline-code-copy"
      aria-label="인라인 코드 복사"
      title={label}
      style={{ position: "fixed", left, top }}
      onMouseDown={(e) => e.preventDefault()}
      onMouseEnter={() => hideTimer.current && clearTimeout(hideTimer.current)}
      onFocus={() => hideTimer.current && clearTimeout(hideTimer.current)}
      onMouseLeave={() => setTarget(null)}
      onClick={() => void copy()}
    >
      {label === "인라인 코드 복사" ? "⧉" : label}
    </button>
  );
}
