// Find and replace above the document. The matches live in the editor's state.
import type { Editor } from "@tiptap/core";
import { useEditorState } from "@tiptap/react";
import { useEffect, useRef, useState } from "react";
import { replaceAndSeal, revealActive, searchState } from "./documentSearch";

interface FindPanelProps {
  editor: Editor;
  startText: string;
  focusRequest: number;
  composing: boolean;
  onClose: () => void;
}

export function FindPanel({ editor, startText, focusRequest, composing, onClose }: FindPanelProps) {
  const [query, setQuery] = useState(startText);
  const [replacement, setReplacement] = useState("");
  const [matchCase, setMatchCase] = useState(false);
  const [replaceOpen, setReplaceOpen] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  const count = useEditorState({
    editor,
    selector: ({ editor: e }) => {
      const s = searchState(e.state);
      return { total: s.matches.length, active: s.active };
    },
  });

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, [focusRequest]);

  useEffect(() => {
    editor.commands.setSearch(query, matchCase);
    if (query) editor.view.dispatch(revealActive(editor.state.tr, editor.state));
  }, [editor, query, matchCase]);

  // Closing the panel empties the search, so every highlight goes.
  useEffect(() => () => void (!editor.isDestroyed && editor.commands.setSearch("", false)), [editor]);

  const close = (returnFocus: boolean) => {
    onClose();
    if (returnFocus) editor.commands.focus();
  };
  const none = count.total === 0;
  return (
    <section
      className="editor-find-panel"
      aria-label="본문 찾기 및 바꾸기"
      onKeyDown={(e) => {
        if (e.key === "Escape" && !e.nativeEvent.isComposing && !composing) {
          e.preventDefault();
          close(true);
        }
      }}
    >
      <div className="find-row">
        <button type="button" aria-label="바꾸기 펼치기" title="바꾸기 펼치기" aria-expanded={replaceOpen} onClick={() => setReplaceOpen((o) => !o)}>
          ⇅
        </button>
        <input
          ref={input}
          aria-label="찾을 내용"
          placeholder="본문에서 찾기"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => {
            if (e.key !== "Enter" || e.nativeEvent.isComposing) return;
            e.preventDefault();
            editor.commands.stepMatch(e.shiftKey ? -1 : 1);
          }}
        />
        <span role="status" className="find-count">
          {none ? "결과 없음" : `${count.active + 1} / ${count.total}`}
        </span>
        <button type="button" disabled={none || composing} onClick={() => editor.commands.stepMatch(-1)}>
          이전 일치
        </button>
        <button type="button" disabled={none || composing} onClick={() => editor.commands.stepMatch(1)}>
          다음 일치
        </button>
        <label>
          <input type="checkbox" checked={matchCase} onChange={(e) => setMatchCase(e.target.checked)} />
          대소문자
        </label>
        <button type="button" onClick={() => close(!composing)}>
          찾기 닫기
        </button>
      </div>
      {replaceOpen ? (
        <div className="find-row replace-row">
          <input aria-label="바꿀 내용" placeholder="바꿀 내용" value={replacement} onChange={(e) => setReplacement(e.target.value)} />
          <button type="button" disabled={none || composing} onClick={() => replaceAndSeal(editor, replacement, false)}>
            바꾸기
          </button>
          <button type="button" disabled={none || composing} onClick={() => replaceAndSeal(editor, replacement, true)}>
            모두 바꾸기
          </button>
        </div>
      ) : null}
    </section>
  );
}
