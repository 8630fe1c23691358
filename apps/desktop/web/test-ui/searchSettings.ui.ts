// The index and embedding actions of the settings dialog's search page against the fake bridge.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, deferred, openApp, until } from "./harness";

after(closeAll);

const vault = { vaultId: "a".repeat(64), name: "노트" };
const model = { name: "e5-small", generation: "g", license: "MIT", installed: true, downloadBytes: 1000 };
const status = (embedded: number, total: number) => ({
  indexedDocuments: 3, skipped: [], keywordState: "ready", embeddedChunks: embedded, totalChunks: total, lastEmbeddedAt: null, lastReconciledAt: null,
});
const report = (embedded: number, total: number, full = false) => ({
  scanned: 3, indexed: 3, unchanged: 0, removed: 0, complete: true, verified: 0, full, status: status(embedded, total),
});

test("pause, resume without dropping vectors, re-run afresh; a rebuild shows at once and is followed by embedding", async () => {
  let counts: [number, number] = [3, 5];
  const passes: ReturnType<typeof deferred<unknown>>[] = [];
  const rebuilds: ReturnType<typeof deferred<unknown>>[] = [];
  const app = await openApp({
    restore_folder: () => vault,
    state_health: () => ({ state: "ok", quarantined: [], lostOnReset: [] }),
    pending_saves: () => [],
    list_drafts: () => [],
    list_folder: () => [],
    model_status: () => model,
    judge_status: () => ({ ...model, name: "judge", installed: false }),
    index_overview: () => ({ markdownFiles: 3, status: status(...counts) }),
    reconcile_vault: () => report(3, 5),
    rebuild_index: () => {
      const d = deferred<unknown>();
      rebuilds.push(d);
      return d.promise;
    },
    pause_embedding: () => null,
    embed_vault: async (_args, channel) => {
      const d = deferred<unknown>();
      passes.push(d);
      await channel.push({ done: counts[0], total: counts[1] });
      return d.promise;
    },
  });
  const { page } = app;
  try {
    await until(() => passes.length === 1, "embedding after the opening pass");
    await page.locator(".index-indicator").click();
    await page.getByRole("group", { name: "검색 준비 상태" }).getByRole("button", { name: "검색 설정" }).click();
    const settings = page.getByRole("dialog").filter({ hasText: "설정" });
    await settings.getByRole("button", { name: "일시 중지" }).click();
    await until(() => app.callsOf("pause_embedding").length >= 1, "pause sent");
    passes[0]!.resolve({ embedded: 0, remaining: 2, complete: false });
    await settings.getByText("임베딩을 일시 중지했습니다. 이어서 실행할 수 있습니다.").waitFor();
    await page.locator(".index-indicator[aria-label$='임베딩 일시 중지']").waitFor();

    await settings.getByRole("button", { name: "이어서 실행" }).click();
    await until(() => passes.length === 2, "resumed pass");
    assert.equal(app.callsOf("embed_vault")[1]!.args.fresh, false, "resuming keeps the stored vectors");
    counts = [5, 5];
    passes[1]!.resolve({ embedded: 2, remaining: 0, complete: true });
    await page.locator(".index-indicator[aria-label$='임베딩 완료']").waitFor();

    await settings.getByRole("button", { name: "임베딩 재실행" }).click();
    await until(() => passes.length === 3, "fresh pass");
    assert.equal(app.callsOf("embed_vault")[2]!.args.fresh, true, "re-running drops the stored vectors first");
    passes[2]!.resolve({ embedded: 5, remaining: 0, complete: true });
    await page.locator(".index-indicator[aria-label$='임베딩 완료']").waitFor();

    await settings.getByRole("button", { name: "색인 재실행" }).click();
    await page.locator(".index-indicator.tone-busy[aria-label*='폴더 확인 중…']").waitFor();
    await until(() => rebuilds.length === 1, "rebuild sent");
    assert.equal(app.callsOf("reconcile_vault").length, 1, "a rebuild is its own command");
    rebuilds[0]!.resolve(report(5, 5, true));
    await until(() => passes.length === 4, "a rebuild is followed by embedding");
    passes[3]!.resolve({ embedded: 0, remaining: 0, complete: true });

    await page.locator(".index-indicator[aria-label$='임베딩 완료']").waitFor();
    await settings.getByRole("button", { name: "색인 재실행" }).click();
    await until(() => rebuilds.length === 2, "second rebuild sent");
    rebuilds[1]!.reject(new CommandFailure("BUSY", "검색 색인이 사용 중입니다. 다시 시도하세요.", true));
    await page.locator(".index-indicator.tone-failed").waitFor();
    await settings.getByRole("button", { name: "색인 재시도" }).waitFor();
  } finally {
    for (const d of [...passes, ...rebuilds]) d.resolve(null);
    await app.close();
  }
});
