// Builds the page the editor component tests and benchmarks drive: the editors
// mounted alone, with recording callbacks, outside the shell.
import { buildTestPage } from "./testPage.mjs";

export function buildEditorPage(out) {
  return buildTestPage(out, "test-ui/editor/page.tsx", {
    head: `<style>
  .document-scroll { height: 600px; overflow: auto } .large-source-editor { height: 600px }
  .large-source-editor .cm-editor { height: 100% }
</style>`,
    body: `<div id="app"></div>`,
  });
}
