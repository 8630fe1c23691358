// A code block with its language picker and copy button above the code. Plain
// DOM: a long note holds thousands of code blocks.
import type { Editor } from "@tiptap/core";
import type { Node as PmNode } from "@tiptap/pm/model";
import type { NodeView } from "@tiptap/pm/view";
import { requestHighlight } from "./codeHighlight";
import { onFirstSight } from "./onScreen";
import { PICKER_LANGUAGES } from "./highlighting";

const FEEDBACK_MS = 2500;

function option(value: string, label = value): HTMLOptionElement {
  const o = document.createElement("option");
  o.value = value;
  o.textContent = label;
  return o;
}

// Built once and cloned. A block's picker and copy button are made when the
// block first shows: thousands of blocks, each with a list of seventeen
// languages, would slow down opening a long note.
let blockTemplate: HTMLElement | null = null;
let controlsTemplate: HTMLElement | null = null;

function emptyBlock(): HTMLElement {
  if (!blockTemplate) {
    const dom = document.createElement("div");
    dom.className = "markdown-code-block";
    const controls = document.createElement("div");
    controls.className = "code-block-controls";
    controls.contentEditable = "false";
    const pre = document.createElement("pre");
    pre.append(document.createElement("code"));
    dom.append(controls, pre);
    blockTemplate = dom;
  }
  return blockTemplate.cloneNode(true) as HTMLElement;
}

function controlElements(): [HTMLSelectElement, HTMLSpanElement, HTMLButtonElement] {
  if (!controlsTemplate) {
    const select = document.createElement("select");
    select.setAttribute("aria-label", "코드 언어");
    const feedback = document.createElement("span");
    feedback.className = "code-copy-feedback";
    feedback.setAttribute("aria-live", "polite");
    const copy = document.createElement("button");
    copy.type = "button";
    copy.className = "code-copy-button";
    copy.textContent = "코드 복사";
    controlsTemplate = document.createElement("div");
    controlsTemplate.append(select, feedback, copy);
  }
  const [select, feedback, copy] = [...(controlsTemplate.cloneNode(true) as HTMLElement).children];
  return [select as HTMLSelectElement, feedback as HTMLSpanElement, copy as HTMLButtonElement];
}

export function createCodeBlockView(initial: PmNode, editor: Editor, getPos: () => number | undefined): NodeView {
  let node = initial;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let select: HTMLSelectElement | null = null;
  const dom = emptyBlock();
  const controls = dom.firstElementChild as HTMLElement;
  const code = dom.lastElementChild!.firstElementChild as HTMLElement;

  const fill = () => {
    if (!select) return;
    const language = (node.attrs.language as string | null) ?? "";
    const extra = language && !(PICKER_LANGUAGES as readonly string[]).includes(language) ? [language] : [];
    select.replaceChildren(option("", "자동 감지"), ...[...extra, ...PICKER_LANGUAGES].map((l) => option(l)));
    select.value = language;
  };

  const buildControls = () => {
    const [picker, feedback, copy] = controlElements();
    select = picker;
    fill();
    picker.addEventListener("change", () => {
      if (editor.view.composing) return fill();
      const pos = getPos();
      if (typeof pos !== "number") return;
      editor.chain().focus().setTextSelection(pos + 1).updateAttributes("codeBlock", { language: picker.value || null }).run();
    });
    copy.addEventListener("click", async () => {
      if (editor.view.composing) return;
      let text = "복사됨";
      try {
        await navigator.clipboard.writeText(node.textContent);
      } catch {
        text = "복사하지 못했습니다";
      }
      feedback.textContent = text;
      if (timer) clearTimeout(timer);
      timer = setTimeout(() => (feedback.textContent = ""), FEEDBACK_MS);
    });
    // Controls rest while composition runs, also those made during it.
    if (editor.view.composing) picker.disabled = copy.disabled = true;
    controls.append(picker, feedback, copy);
  };

  // Highlighted once it is first seen; later changes are highlighted as they happen.
  const unwatch = onFirstSight(editor, dom, () => {
    buildControls();
    const pos = getPos();
    if (typeof pos === "number") requestHighlight(editor.view, pos);
  });

  return {
    dom,
    contentDOM: code,
    update(next) {
      if (next.type !== node.type) return false;
      const changedLanguage = next.attrs.language !== node.attrs.language;
      node = next;
      if (changedLanguage) fill();
      return true;
    },
    stopEvent: (event) => controls.contains(event.target as Node),
    ignoreMutation: (mutation) => mutation.type !== "selection" && controls.contains(mutation.target),
    destroy() {
      unwatch();
      if (timer) clearTimeout(timer);
    },
  };
}
