import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, deferred, openApp, until, type Handler } from "./harness";

after(closeAll);

const vaultA = { vaultId: "a".repeat(64), name: "노트" };
const folder = {
  restore_folder: () => vaultA,
  state_health: () => ({ state: "ok", quarantined: [], lostOnReset: [] }),
  pending_saves: () => [],
  list_drafts: () => [],
  judge_status: () => model(false),
  list_folder: () => [],
  checkpoint_draft: () => null,
  read_note: (args: Record<string, unknown>) => ({
    vaultId: vaultA.vaultId, documentId: String(args.path), relativePath: String(args.path), revision: "r1", content: "# 노트\n", modifiedAt: 0,
  }),
};

function model(installed: boolean) {
  return { name: "e5-small", generation: "g", license: "MIT", installed, downloadBytes: 1000 };
}

function status(embedded: number, total: number) {
  return { indexedDocuments: 3, skipped: [], keywordState: "ready", embeddedChunks: embedded, totalChunks: total, lastEmbeddedAt: null, lastReconciledAt: null };
}

const overview = (embedded = 5, total = 5) => ({ markdownFiles: 3, status: status(embedded, total) });
const report = (embedded = 5, total = 5) => ({
  scanned: 3, indexed: 0, unchanged: 3, removed: 0, complete: true, verified: 0, full: false, status: status(embedded, total),
});

function hit(path: string, matchKinds: string[], segments: { text: string; matched: boolean }[] = []) {
  return {
    documentId: path,
    relativePath: path,
    title: path,
    evidence: [{ headingPath: ["장"], lineStart: 3, lineEnd: 4, excerpt: "", segments }],
    matchKinds,
    sourceState: "verified",
  };
}

function answer(mode: string, hits: unknown[], requested = mode) {
  return {
    hits, requestedMode: requested, effectiveMode: mode, indexState: "ready", semanticState: "ready",
    semanticFallback: null, warnings: [],
  };
}

async function submit(page: import("playwright-core").Page, query: string) {
  const input = page.getByRole("searchbox", { name: "노트 검색어" });
  await input.fill(query);
  await input.press("Enter");
}

describe("search panel", () => {
  test("without the model every search is keyword; only the newest answer shows; excerpts stay text", async () => {
    const answers = new Map<string, ReturnType<typeof deferred<unknown>>>();
    const app = await openApp({
      ...folder,
      model_status: () => model(false),
      index_overview: () => overview(),
      reconcile_vault: () => report(),
      search_notes: (args) => {
        const d = deferred<unknown>();
        answers.set(String(args.query), d);
        return d.promise;
      },
    });
    const { page } = app;
    try {
      const results = page.getByRole("region", { name: "노트 검색 결과" });
      await page.getByRole("search", { name: "노트 검색" }).waitFor();
      assert.equal(await page.getByRole("radiogroup", { name: "검색 방식" }).count(), 0);
      assert.ok(await page.getByRole("button", { name: "검색", exact: true }).isDisabled(), "nothing to search yet");

      await submit(page, "  첫째  ");
      await results.getByRole("status").filter({ hasText: "검색 중" }).waitFor();
      await submit(page, "둘째");
      await until(() => answers.size === 2, "both searches sent");
      assert.deepEqual(
        app.callsOf("search_notes").map((c) => c.args),
        [
          { vaultId: vaultA.vaultId, query: "첫째", mode: "keyword" },
          { vaultId: vaultA.vaultId, query: "둘째", mode: "keyword" },
        ],
      );
      const hostile = [
        { text: "앞 ", matched: false },
        { text: "<img src=x onerror=alert(1)>", matched: true },
      ];
      answers.get("둘째")!.resolve(answer("keyword", [hit("폴더/둘째.md", ["phrase", "keyword"], hostile)]));
      await results.getByRole("status").filter({ hasText: "일치 1" }).waitFor();
      answers.get("첫째")!.resolve(answer("keyword", [hit("첫째.md", ["keyword"]), hit("셋.md", ["keyword"])]));
      await page.waitForTimeout(100);
      assert.equal(await results.getByRole("status").textContent(), "일치 1", "the older answer is dropped");

      const row = results.getByRole("button", { name: /둘째\.md/ });
      assert.equal(await row.locator(".sidebar-search-name").getAttribute("title"), "폴더/둘째.md");
      assert.equal(await row.locator(".sidebar-search-changed").textContent(), "구문 일치");
      assert.equal(await row.locator("mark").textContent(), "<img src=x onerror=alert(1)>");
      assert.equal(await page.locator(".sidebar-search-excerpt img").count(), 0);
      await row.click();
      await page.locator(".sidebar-search-result.selected").waitFor();

      await submit(page, "없음");
      answers.get("없음")!.reject(new CommandFailure("INVALID_QUERY", "검색어를 읽지 못했습니다."));
      await results.getByRole("alert").filter({ hasText: "검색어를 읽지 못했습니다." }).waitFor();
      assert.equal(await results.getByRole("status").textContent(), "검색 실패");
      assert.equal(await results.getByRole("listitem").count(), 0, "the previous results are not shown");

      await submit(page, "빈 결과");
      answers.get("빈 결과")!.resolve(answer("keyword", []));
      await results.locator(".sidebar-search-empty").getByText("검색 결과가 없습니다.").waitFor();
      assert.equal(await results.getByRole("status").textContent(), "일치 0");

      await results.getByRole("button", { name: "폴더로 돌아가기" }).click();
      await results.waitFor({ state: "detached" });

      await page.locator(".titlebar-title").click();
      await page.keyboard.press("Control+Shift+KeyF");
      await page.waitForFunction(() => {
        const input = document.activeElement as HTMLInputElement | null;
        return input?.classList.contains("sidebar-search-input") && input.selectionStart === 0 && input.selectionEnd === input.value.length;
      });
    } finally {
      await app.close();
    }
  });

  test("with the model: auto is hybrid, three meaning-only hits count as similar, a mode change searches again", async () => {
    const app = await openApp({
      ...folder,
      model_status: () => model(true),
      index_overview: () => overview(),
      reconcile_vault: () => report(),
      search_notes: (args) =>
        args.mode === "semantic"
          ? answer("semantic", [hit("a.md", ["semantic"])])
          : answer("hybrid", [hit("a.md", ["semantic"]), hit("b.md", ["semantic"]), hit("c.md", ["semantic"])]),
    });
    const { page } = app;
    try {
      const modes = page.getByRole("radiogroup", { name: "검색 방식" });
      await modes.waitFor();
      assert.deepEqual(await modes.getByRole("radio").evaluateAll((rs) => rs.map((r) => (r as HTMLInputElement).labels![0]!.textContent)), ["통합", "키워드", "의미"]);
      await submit(page, "형태소");
      const results = page.getByRole("region", { name: "노트 검색 결과" });
      await results.getByRole("status").filter({ hasText: "일치 0 · 유사 3" }).waitFor();
      assert.equal(app.callsOf("search_notes")[0]!.args.mode, "hybrid");
      assert.match((await results.locator(".sidebar-search-notice").textContent())!, /^키워드 일치는 없습니다\./);
      assert.equal(await results.locator(".sidebar-search-changed", { hasText: "비슷한 노트" }).count(), 3);

      await modes.getByText("의미").click();
      await results.getByRole("status").filter({ hasText: "유사 1" }).waitFor();
      assert.deepEqual(app.callsOf("search_notes")[1]!.args, { vaultId: vaultA.vaultId, query: "형태소", mode: "semantic" });
      assert.match((await results.locator(".sidebar-search-notice").textContent())!, /단어 일치 여부와 관계없이 뜻이 가까운 노트입니다\./);
    } finally {
      await app.close();
    }
  });
});

/** Records every label the readiness indicator shows from now on. */
async function watchIndicator(page: import("playwright-core").Page) {
  await page.evaluate(() => {
    const seen: string[] = [];
    (window as any).indicatorLabels = seen;
    new MutationObserver(() => {
      const label = document.querySelector(".index-indicator")?.getAttribute("aria-label");
      if (label && seen.at(-1) !== label) seen.push(label);
    }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  });
}

describe("readiness", () => {
  test("a routine pass under 400 ms never shows busy; a longer one does; BUSY from elsewhere is no failure", async () => {
    const slow = deferred<unknown>();
    const restored = deferred<unknown>();
    let passes = 0;
    const handlers: Record<string, Handler> = {
      ...folder,
      restore_folder: () => restored.promise,
      model_status: () => model(false),
      index_overview: () => overview(),
      open_folder: () => vaultA,
      reconcile_vault: async (_args, channel) => {
        passes++;
        if (passes === 1) return report();
        await channel.push({ phase: "scanning", checked: 0, total: 0 });
        await slow.promise;
        await channel.push({ phase: "indexing", checked: 1, total: 4 });
        throw new CommandFailure("BUSY", "검색 색인이 사용 중입니다. 다시 시도하세요.", true);
      },
    };
    const app = await openApp(handlers);
    const { page } = app;
    try {
      await page.getByRole("search", { name: "노트 검색" }).waitFor();
      await watchIndicator(page);
      restored.resolve(vaultA);
      const indicator = page.locator(".index-indicator");
      await indicator.and(page.locator(".tone-ready")).waitFor();
      await until(() => passes === 1, "first pass");
      await page.waitForTimeout(600);
      const labels = (await page.evaluate(() => (window as any).indicatorLabels ?? [])) as string[];
      assert.ok(!labels.some((l) => l.includes("색인 중") || l.includes("폴더 확인 중")), labels.join(" | "));
      assert.equal(await indicator.getAttribute("aria-label"), "검색 준비 상태: 색인 3 / 3 · 임베딩 모델 미설치");

      await page.keyboard.press("Control+KeyO");
      await page.getByRole("alertdialog").getByRole("button", { name: "계속" }).click();
      await until(() => passes === 2, "second pass");
      await page.locator(".index-indicator.tone-busy[aria-label*='폴더 확인 중…']").waitFor();
      slow.resolve(null);
      await page.locator(".index-indicator.tone-ready").waitFor();
      const after = (await page.evaluate(() => (window as any).indicatorLabels)) as string[];
      assert.ok(after.includes("검색 준비 상태: 색인 중 1 / 4 (25%) · 임베딩 모델 미설치"), after.join(" | "));
      assert.equal(after.at(-1), "검색 준비 상태: 색인 3 / 3 · 임베딩 모델 미설치");
      assert.equal(await page.locator(".index-indicator .index-dot").count(), 0);
    } finally {
      restored.resolve(null);
      slow.resolve(null);
      await app.close();
    }
  });

  test("embedding progress reaches the indicator and the popover; 검색 설정 opens the settings", async () => {
    const embedding = deferred<unknown>();
    let counts = [3, 5];
    const app = await openApp({
      ...folder,
      model_status: () => model(true),
      index_overview: () => overview(counts[0], counts[1]),
      reconcile_vault: () => report(3, 5),
      embed_vault: async (_args, channel) => {
        await channel.push({ done: 3, total: 5 });
        await embedding.promise;
        counts = [5, 5];
        return { embedded: 2, remaining: 0, complete: true };
      },
    });
    const { page } = app;
    try {
      const indicator = page.locator(".index-indicator");
      await page.locator(".index-indicator.tone-busy[aria-label$='임베딩 60%']").waitFor();
      assert.deepEqual(app.callsOf("embed_vault")[0]!.args.fresh, false);
      await indicator.click();
      const popover = page.getByRole("group", { name: "검색 준비 상태" });
      await popover.getByText("임베딩 중").waitFor();
      await popover.getByRole("progressbar", { name: "임베딩 진행률" }).waitFor();
      embedding.resolve(null);
      await page.locator(".index-indicator.tone-ready[aria-label$='임베딩 완료']").waitFor();
      await popover.getByText("남은 조각").waitFor();
      assert.equal(await popover.locator(".index-summary").last().locator(".index-row-value").first().textContent(), "5 / 5");
      await popover.getByRole("button", { name: "검색 설정" }).click();
      await popover.waitFor({ state: "detached" });
      const settings = page.getByRole("dialog", { name: "설정" });
      await settings.getByRole("region", { name: "의미 검색" }).waitFor();
      assert.equal(await settings.locator('[aria-current="page"]').textContent(), "검색");
    } finally {
      embedding.resolve(null);
      await app.close();
    }
  });
});
