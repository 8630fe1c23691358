// A code block with its language picker and copy button above the code.
import { NodeViewContent, NodeViewWrapper, type ReactNodeViewProps } from "@tiptap/react";
import { useEffect, useRef, useState } from "react";
import { PICKER_LANGUAGES } from "./highlighting";
import { useComposing } from "./useComposing";

export function CodeBlockView({ node, editor, getPos, updateAttributes }: ReactNodeViewProps) {
  const language = (node.attrs.language as string | null) ?? "";
  const composing = useComposing(editor);
  const [feedback, setFeedback] = useState("");
  const clearTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (clearTimer.current && clearTimeout(clearTimer.current)), []);

  const choose = (value: string) => {
    if (editor.view.composing) return;
    const pos = getPos();
    if (typeof pos === "number") editor.chain().focus().setTextSelection(pos + 1).run();
    updateAttributes({ language: value || null });
  };

  const copy = async () => {
    if (editor.view.composing) return;
    let text = "복사됨";
    try {
      await navigator.clipboard.writeText(node.textContent);
    } catch {
      text = "복사하지 못했습니다";
    }
    setFeedback(text);
    if (clearTimer.current) clearTimeout(clearTimer.current);
    clearTimer.current = setTimeout(() => setFeedback(""), 2500);
  };

  const extra = language && !(PICKER_LANGUAGES as readonly string[]).includes(language) ? [language] : [];
  return (
    <NodeViewWrapper className="markdown-code-block">
      <div className="code-block-controls" contentEditable={false}>
        <select aria-label="코드 언어" value={language} disabled={composing} onChange={(e) => choose(e.target.value)}>
          <option value="">자동 감지</option>
          {[...extra, ...PICKER_LANGUAGES].map((name) => (
            <option key={name} value={name}>
              {name}
            </option>
          ))}
        </select>
        <span className="code-copy-feedback" aria-live="polite">
          {feedback}
        </span>
        <button type="button" className="code-copy-button" disabled={composing} onClick={() => void copy()}>
          코드 복사
        </button>
      </div>
      <pre>
        <NodeViewContent<"code"> as="code" />
      </pre>
    </NodeViewWrapper>
  );
}
