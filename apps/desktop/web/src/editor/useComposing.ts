// Whether the editor is composing text, from its composition events.
import type { Editor } from "@tiptap/core";
import { useEffect, useState } from "react";

export function useComposing(editor: Editor): boolean {
  const [composing, setComposing] = useState(false);
  useEffect(() => {
    const dom = editor.view.dom;
    const start = () => setComposing(true);
    const end = () => setComposing(false);
    dom.addEventListener("compositionstart", start);
    dom.addEventListener("compositionend", end);
    return () => {
      dom.removeEventListener("compositionstart", start);
      dom.removeEventListener("compositionend", end);
    };
  }, [editor]);
  return composing;
}
