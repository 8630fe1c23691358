// Tab and Shift+Tab: whole lines in code blocks, list items sink and lift,
// paragraphs and headings get an indent level. Focus never leaves by Tab.
import { Extension, type CommandProps, type Editor } from "@tiptap/core";
import { TextSelection } from "@tiptap/pm/state";
import { MAX_INDENT } from "../markdown/doc";
import { codeLineChanges } from "./codeIndent";

declare module "@tiptap/core" {
  interface Commands<ReturnType> {
    indentation: {
      indent: () => ReturnType;
      outdent: () => ReturnType;
    };
  }
}

const INDENTED = ["paragraph", "heading"];

function shift({ state, dispatch, view, commands }: CommandProps, outdent: boolean): boolean {
  if (view.composing) return false;
  const { $from, $to, from, to } = state.selection;

  if ($from.parent.type.name === "codeBlock") {
    if (!$from.sameParent($to)) return false;
    const start = $from.start();
    const changes = codeLineChanges($from.parent.textContent, from - start, to - start, outdent);
    if (!changes) return false;
    if (dispatch) {
      const tr = state.tr; // the command's own transaction
      for (const c of changes) {
        if (c.remove) tr.delete(start + c.at, start + c.at + c.remove);
        if (c.insert) tr.insertText(c.insert, start + c.at);
      }
    }
    return true;
  }

  // The innermost item decides which kind to move.
  for (let d = $from.depth; d > 0; d--) {
    const name = $from.node(d).type.name;
    if (name === "taskItem" || name === "listItem") return outdent ? commands.liftListItem(name) : commands.sinkListItem(name);
  }

  const tr = state.tr;
  let changed = false;
  state.doc.nodesBetween(from, to, (node, pos) => {
    if (!INDENTED.includes(node.type.name)) return true;
    const current = Number(node.attrs.indent ?? 0);
    const next = Math.max(0, Math.min(MAX_INDENT, current + (outdent ? -1 : 1)));
    if (next !== current) {
      tr.setNodeAttribute(pos, "indent", next);
      changed = true;
    }
    return false;
  });
  if (changed && dispatch) tr.setSelection(TextSelection.create(tr.doc, from, to));
  return changed;
}

const SWALLOWS = ["paragraph", "heading", "listItem", "taskItem", "codeBlock"];

function key(editor: Editor, outdent: boolean): boolean {
  if (editor.view.composing) return true;
  const { $from } = editor.state.selection;
  for (let d = $from.depth; d > 0; d--) {
    const name = $from.node(d).type.name;
    if (name === "table") return false;
  }
  if (outdent ? editor.commands.outdent() : editor.commands.indent()) return true;
  for (let d = $from.depth; d > 0; d--) if (SWALLOWS.includes($from.node(d).type.name)) return true;
  return false;
}

export const Indentation = Extension.create({
  name: "indentation",
  priority: 150,

  addGlobalAttributes() {
    return [
      {
        types: INDENTED,
        attributes: {
          indent: {
            default: 0,
            parseHTML: (el) => Math.max(0, Math.min(MAX_INDENT, Number(el.getAttribute("data-indent")) || 0)),
            renderHTML: (attrs) => (attrs.indent ? { "data-indent": attrs.indent, style: `margin-left: ${2 * Number(attrs.indent)}em` } : {}),
          },
        },
      },
    ];
  },

  addCommands() {
    return {
      indent: () => (props) => shift(props, false),
      outdent: () => (props) => shift(props, true),
    };
  },

  addKeyboardShortcuts() {
    return {
      Tab: ({ editor }) => key(editor, false),
      "Shift-Tab": ({ editor }) => key(editor, true),
    };
  },
});
