// Choosing a search result opens its note and shows the match: the find panel holds it.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, deferred, openApp } from "./harness";

after(closeAll);

const vault = { vaultId: "a".repeat(64), name: "노트" };
const notes: Record<string, string> = {
  "언어/분석.md": "# 분석\n\n한국어 형태소 분석기는 어절을 나눈다.\n",
  "요리.md": "# 요리\n\n반죽에도 형태소가 있을까.\n",
};

function hit(path: string) {
  return {
    documentId: path,
    relativePath: path,
    title: path,
    evidence: [{ headingPath: ["분석"], lineStart: 3, lineEnd: 3, excerpt: "", segments: [{ text: "한국어 ", matched: false }, { text: "형태소", matched: true }] }],
    matchKinds: ["keyword"],
    sourceState: "verified",
  };
}

test("a chosen result opens its note with the find panel holding the match, also when the note is already open", async () => {
  const slowRead = deferred<void>();
  let reads = 0;
  const app = await openApp({
    restore_folder: () => vault,
    state_health: () => ({ state: "ok", quarantined: [], lostOnReset: [] }),
    pending_saves: () => [],
    list_drafts: () => [],
    list_folder: () => [],
    checkpoint_draft: () => null,
    model_status: () => ({ name: "e5", generation: "g", license: "MIT", installed: false, downloadBytes: 0 }),
    judge_status: () => null,
    index_overview: () => ({ markdownFiles: 2, status: { indexedDocuments: 2, skipped: [], keywordState: "ready" } }),
    reconcile_vault: () => null,
    read_note: async (args) => {
      const path = String(args.path);
      if (!(path in notes)) throw new CommandFailure("NOT_FOUND", "파일이 없습니다.");
      if (++reads === 1) await slowRead.promise;
      return { vaultId: vault.vaultId, documentId: path, relativePath: path, revision: "r1", content: notes[path], modifiedAt: 0 };
    },
    search_notes: () => ({
      hits: [hit("언어/분석.md"), hit("요리.md")],
      requestedMode: "keyword", effectiveMode: "keyword", indexState: "ready", semanticState: "ready", semanticFallback: null, warnings: [],
    }),
  });
  const { page } = app;
  try {
    const input = page.getByRole("searchbox", { name: "노트 검색어" });
    await input.fill("형태소");
    await input.press("Enter");
    const results = page.getByRole("region", { name: "노트 검색 결과" });
    await results.getByRole("button", { name: /분석\.md/ }).click();
    // The load takes a while (well under five seconds): the reveal waits for it.
    await page.waitForTimeout(300);
    slowRead.resolve();
    const find = page.getByRole("textbox", { name: "찾을 내용" });
    await find.waitFor();
    assert.equal(await find.inputValue(), "형태소");
    assert.match((await page.locator(".rich-editor").textContent())!, /형태소 분석기/);

    await page.keyboard.press("Escape");
    await find.waitFor({ state: "detached" });
    await results.getByRole("button", { name: /분석\.md/ }).click();
    await find.waitFor();
    assert.equal(await find.inputValue(), "형태소");

    await results.getByRole("button", { name: /요리\.md/ }).click();
    await page.locator(".rich-editor", { hasText: "반죽에도" }).waitFor();
    await page.waitForFunction(() => (document.querySelector('[aria-label="찾을 내용"]') as HTMLInputElement | null)?.value === "형태소");
  } finally {
    slowRead.resolve();
    await app.close();
  }
});
