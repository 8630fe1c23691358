// Builds the page the sidebar's component tests and benchmark drive: the sidebar mounted
// alone beside a small stand-in for the shell, talking to the page's bridge.
import { buildTestPage } from "./testPage.mjs";

export function buildSidebarPage(out) {
  return buildTestPage(out, "test-ui/sidebar/page.tsx", {
    head: `<link rel="stylesheet" href="page.css">`,
    body: `<div id="root"></div>`,
  });
}
