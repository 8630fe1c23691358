import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { FolderWork } from "../../src/controllers/folderWork";
import { incompleteNotice, modelMissingNotice, pausedNotice } from "../../src/controllers/embeddingRunner";
import { shownJob } from "../../src/search/readiness";
import { FakeClient, flush, installed, overview, report, vault } from "./fakeClient";

/** A folder opened with the model in the given state and the opening reconcile answered. */
async function opened(modelInstalled: boolean, first = report()) {
  const client = new FakeClient();
  let now = 1_000;
  const work = new FolderWork(client, () => now);
  work.setVault(vault);
  client.next("judge_status").resolve(installed(false));
  client.next("model_status").resolve(installed(modelInstalled));
  client.next("index_overview").resolve(overview());
  await flush();
  client.next("reconcile_vault").resolve(first);
  await flush();
  client.next("index_overview").resolve(overview(first.status.embeddedChunks, first.status.totalChunks));
  await flush();
  return { client, work, tick: (ms: number) => (now += ms) };
}

const busy = { code: "BUSY", message: "검색 색인이 사용 중입니다. 다시 시도하세요.", retryable: true };

describe("reconcile", () => {
  test("one per vault; a plain pass finding BUSY is no error, a rebuild finding it is", async () => {
    const { client, work } = await opened(false);
    work.reconcile();
    work.reconcile();
    assert.equal(client.count("reconcile_vault"), 2, "the second request waits for nothing: one pass runs");
    assert.equal(shownJob(work.index.state.job, 1_000), null, "a routine pass is not shown at once");
    client.next("reconcile_vault").reject(busy);
    await flush();
    assert.equal(work.index.state.job, null);
    assert.equal(work.index.state.error, null);
    assert.equal(work.index.state.errors.length, 0);

    work.reconcile(true);
    assert.ok(shownJob(work.index.state.job, 1_000), "a rebuild is shown at once");
    client.next("rebuild_index").reject(busy);
    await flush();
    assert.equal(work.index.state.error, busy.message);
    assert.deepEqual(
      work.index.state.errors.map((e) => [e.stage, e.code]),
      [["색인 재실행", "BUSY"]],
    );

    work.reconcile();
    assert.equal(work.index.state.error, null, "a new pass clears the shown failure");
    client.next("reconcile_vault").reject({ code: "INDEX_UNAVAILABLE", message: "읽지 못했습니다." });
    await flush();
    assert.deepEqual(
      work.index.state.errors.map((e) => e.stage),
      ["폴더 확인", "색인 재실행"],
    );
  });

  test("progress replaces the job only while the pass is current; a folder change drops a late end", async () => {
    const { client, work } = await opened(false);
    work.reconcile();
    const pass = client.next("reconcile_vault");
    pass.progress({ phase: "indexing", checked: 2, total: 9 });
    assert.deepEqual(work.index.state.job?.progress, { phase: "indexing", checked: 2, total: 9 });
    work.setVault({ ...vault });
    assert.equal(work.index.state.job?.progress.phase, "scanning", "the same folder opened again starts over");
    pass.progress({ phase: "indexing", checked: 8, total: 9 });
    pass.reject({ code: "IO", message: "늦은 실패" });
    await flush();
    assert.equal(work.index.state.error, null);
    assert.equal(work.index.state.job?.progress.checked, 0);
  });

  test("a rebuild is followed by embedding; a pass leaving no vector missing is not", async () => {
    const { client, work } = await opened(true);
    assert.equal(client.count("embed_vault"), 0, "the opening pass left every vector in place");
    work.reconcile(true);
    client.next("rebuild_index").resolve(report({ full: true }));
    await flush();
    assert.equal(client.count("embed_vault"), 1);
    assert.deepEqual(client.calls.find((c) => c.cmd === "embed_vault")!.args, [vault.vaultId, false]);
  });

  test("a pass leaving vectors missing starts embedding; without the model nothing runs", async () => {
    assert.equal((await opened(true, report({}, 3, 5))).client.count("embed_vault"), 1);
    assert.equal((await opened(false, report({ full: true }, 3, 5))).client.count("embed_vault"), 0);
  });

  test("nothing starts while the folder is being closed; a cancelled switch resumes embedding", async () => {
    const { client, work } = await opened(true, report({}, 3, 5));
    const embed = client.next("embed_vault");
    const suspended = work.suspendForSwitch();
    await flush();
    assert.equal(client.count("pause_embedding"), 1);
    client.next("pause_embedding").resolve(null);
    work.reconcile();
    assert.equal(client.count("reconcile_vault"), 1, "no reconcile while closing");
    embed.resolve({ embedded: 1, remaining: 2, complete: false });
    await flush();
    client.next("index_overview").resolve(overview(4, 5));
    const finish = await suspended;
    finish(false);
    assert.equal(client.count("index_overview"), 4, "the overview is read again");
    assert.equal(client.count("embed_vault"), 2, "embedding resumes");
    assert.equal(work.embedding.state.paused, false);

    // A switch that did happen: the new folder starts its work while the switch still walks on.
    const switching = work.suspendForSwitch();
    await flush();
    client.next("pause_embedding").resolve(null);
    client.next("embed_vault").resolve({ embedded: 0, remaining: 1, complete: false });
    await flush();
    while (client.waiting("index_overview") > 0) client.next("index_overview").resolve(overview(4, 5));
    await switching;
    work.setVault({ vaultId: "b".repeat(64), name: "다른 폴더" });
    assert.deepEqual(client.calls.at(-1), { cmd: "reconcile_vault", args: ["b".repeat(64)] });
  });
});

describe("embedding runner", () => {
  test("two requests during a pass give exactly one more pass, only after a complete one", async () => {
    const { client, work } = await opened(true);
    const runner = work.embedding;
    const result = runner.run(vault.vaultId);
    void runner.run(vault.vaultId);
    void runner.run(vault.vaultId);
    assert.equal(client.count("embed_vault"), 1);
    client.next("embed_vault").resolve({ embedded: 3, remaining: 0, complete: true });
    await flush();
    client.next("index_overview").resolve(overview(3, 5));
    await flush();
    assert.equal(client.count("embed_vault"), 2);
    client.next("embed_vault").resolve({ embedded: 2, remaining: 0, complete: true });
    await flush();
    client.next("index_overview").resolve(overview(5, 5));
    assert.deepEqual(await result, { embedded: 5, remaining: 0, complete: true });
    assert.equal(client.count("embed_vault"), 2);
    assert.equal(runner.state.running, false);
    assert.deepEqual(runner.state.counts, { done: 5, total: 5 });

    const again = runner.run(vault.vaultId);
    void runner.run(vault.vaultId);
    client.next("embed_vault").resolve({ embedded: 0, remaining: 4, complete: false });
    await flush();
    client.next("index_overview").resolve(overview(1, 5));
    await again;
    assert.equal(client.count("embed_vault"), 3, "an incomplete pass is not repeated");
    assert.equal(runner.state.notice, incompleteNotice);
  });

  test("pause holds until resume; progress while paused asks again; re-run is fresh only when not paused", async () => {
    const { client, work } = await opened(true);
    const runner = work.embedding;
    const run = runner.run(vault.vaultId);
    const pass = client.next("embed_vault");
    work.pauseEmbedding();
    assert.deepEqual([runner.state.paused, runner.state.notice], [true, pausedNotice]);
    client.next("pause_embedding").resolve(null);
    pass.progress({ done: 2, total: 5 });
    assert.equal(client.count("pause_embedding"), 2, "the pause is sent again with the job's progress");
    assert.deepEqual(runner.state.counts, { done: 2, total: 5 });
    client.next("pause_embedding").resolve(null);
    pass.reject({ code: "EMBEDDING_PAUSED", message: "임베딩을 일시 중지했습니다." });
    await flush();
    client.next("index_overview").resolve(overview(2, 5));
    assert.equal(await run, null);
    assert.equal(runner.state.error, null, "a pause the user asked for is no failure");
    assert.equal(runner.state.errors.length, 0);
    assert.equal(runner.state.notice, pausedNotice);

    work.runEmbedding();
    assert.equal(client.count("embed_vault"), 1, "a paused runner starts nothing on its own");
    work.rerunEmbedding();
    assert.equal(runner.state.paused, false);
    assert.deepEqual(client.calls.filter((c) => c.cmd === "embed_vault").at(-1)!.args, [vault.vaultId, false], "resume keeps vectors");
    client.next("embed_vault").resolve({ embedded: 3, remaining: 0, complete: true });
    await flush();
    client.next("index_overview").resolve(overview(5, 5));
    await flush();

    work.rerunEmbedding();
    assert.deepEqual(client.calls.filter((c) => c.cmd === "embed_vault").at(-1)!.args, [vault.vaultId, true], "re-run drops vectors");
  });

  test("failures: a failed pause is undone; the model gone is a notice; the log keeps ten, newest first", async () => {
    const { client, work } = await opened(true);
    const runner = work.embedding;
    work.pauseEmbedding();
    client.next("pause_embedding").reject({ code: "BUSY", message: "임베딩 상태를 사용 중입니다." });
    await flush();
    assert.deepEqual([runner.state.paused, runner.state.notice, runner.state.error], [false, null, "임베딩 상태를 사용 중입니다."]);

    const run = runner.run(vault.vaultId);
    assert.equal(runner.state.error, null, "a new pass clears the shown failure");
    client.next("embed_vault").resolve(null);
    await flush();
    client.next("index_overview").resolve(overview());
    await run;
    assert.equal(runner.state.notice, modelMissingNotice);

    for (let i = 0; i < 11; i++) {
      const next = runner.run(vault.vaultId);
      client.next("embed_vault").reject({ code: "MODEL", message: `실패 ${i}` });
      await flush();
      client.next("index_overview").reject({ code: "IO", message: `상태 ${i}` });
      await next;
    }
    assert.equal(runner.state.errors.length, 10);
    assert.deepEqual(
      runner.state.errors.slice(0, 3).map((e) => [e.stage, e.message]),
      [["상태 확인", "상태 10"], ["임베딩", "실패 10"], ["상태 확인", "상태 9"]],
    );
    assert.deepEqual([runner.state.error, runner.state.statusError], ["실패 10", "상태 10"]);
  });

  test("a status read older than the latest progress is not applied", async () => {
    const { client, work } = await opened(true);
    const runner = work.embedding;
    void runner.refreshStatus(vault.vaultId);
    const read = client.next("index_overview");
    void runner.run(vault.vaultId);
    client.next("embed_vault").progress({ done: 4, total: 5 });
    read.resolve(overview(1, 5));
    await flush();
    assert.deepEqual(runner.state.counts, { done: 4, total: 5 });
  });
});

describe("models", () => {
  test("install runs once with progress and starts embedding; a failure is kept; removal goes back to keyword", async () => {
    const { client, work } = await opened(false);
    work.search.search("형태소");
    client.next("search_notes").resolve({ hits: [] });
    const install = work.installModel();
    void work.installModel();
    assert.equal(client.count("install_model"), 1, "a second press is ignored");
    assert.deepEqual(work.models.state.model.install, { done: 0, total: 1000 });
    const call = client.next("install_model");
    call.progress({ done: 400, total: 1000 });
    assert.deepEqual(work.models.state.model.install, { done: 400, total: 1000 });
    call.reject({ code: "DIGEST", message: "내려받은 파일이 맞지 않습니다." });
    await install;
    assert.deepEqual([work.models.state.model.install, work.models.state.model.installError], [null, "내려받은 파일이 맞지 않습니다."]);

    const second = work.installModel();
    assert.equal(work.models.state.model.installError, null);
    client.next("install_model").resolve(installed(true));
    await second;
    assert.equal(client.count("embed_vault"), 1, "an installed model starts embedding");

    work.search.changeMode("semantic");
    assert.deepEqual(client.calls.at(-1), { cmd: "search_notes", args: [vault.vaultId, "형태소", "semantic"] });
    const removal = work.removeModel();
    client.next("remove_model").resolve(installed(false));
    await removal;
    assert.equal(work.search.state.mode, "auto");
    assert.deepEqual(client.calls.at(-1), { cmd: "search_notes", args: [vault.vaultId, "형태소", "keyword"] });

    const failing = work.removeJudge();
    client.next("remove_judge").reject({ code: "BUSY", message: "사용 중" });
    await assert.rejects(failing, { message: "사용 중" });
  });
});

describe("search dispatch", () => {
  test("only the latest answer shows; a failure shows its text; the same query keeps its answer while waiting", async () => {
    const { client, work } = await opened(true);
    const answer = (q: string) => ({ hits: [], requestedMode: "hybrid", effectiveMode: "hybrid", warnings: [q] }) as any;
    work.search.search("첫째");
    work.search.search("둘째");
    const [first, second] = [client.next("search_notes"), client.next("search_notes")];
    assert.deepEqual(first.args, [vault.vaultId, "첫째", "hybrid"], "auto is sent as hybrid with the model");
    second.resolve(answer("둘째"));
    await flush();
    first.resolve(answer("첫째"));
    await flush();
    assert.deepEqual(work.search.state.search?.response?.warnings, ["둘째"]);

    work.search.search("둘째");
    assert.deepEqual(work.search.state.search?.response?.warnings, ["둘째"], "kept until the new answer");
    client.next("search_notes").reject({ code: "INVALID_QUERY", message: "검색어가 너무 깁니다." });
    await flush();
    assert.deepEqual(work.search.state.search, { query: "둘째", mode: "hybrid", response: null, error: "검색어가 너무 깁니다." });

    work.search.search("셋째");
    work.search.clear();
    client.next("search_notes").resolve(answer("셋째"));
    await flush();
    assert.equal(work.search.state.search, null, "a closed search ignores its late answer");
    work.search.changeMode("keyword");
    assert.equal(client.waiting("search_notes"), 0, "no last query after closing");
  });

  test("a pass ending and newly embedded chunks run the last query again", async () => {
    const { client, work } = await opened(true);
    work.search.search("노트");
    client.next("search_notes").resolve({ hits: [] });
    work.reconcile();
    client.next("reconcile_vault").resolve(report({}, 4, 5));
    await flush();
    assert.equal(client.count("search_notes"), 2);
    client.next("search_notes").resolve({ hits: [] });
    client.next("index_overview").resolve(overview(4, 5));
    client.next("embed_vault").resolve({ embedded: 1, remaining: 0, complete: true });
    await flush();
    client.next("index_overview").resolve(overview(5, 5));
    await flush();
    assert.equal(client.count("search_notes"), 3);
  });
});
