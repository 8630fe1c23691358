// The settings dialog's search page: index, models and the external judge, against the fake bridge.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, deferred, openApp, until, type FakeApp } from "./harness";

after(closeAll);

const mib = 1_048_576;
const vaultA = { vaultId: "a".repeat(64), name: "노트" };
const folder = {
  restore_folder: () => vaultA,
  state_health: () => ({ state: "ok", quarantined: [], lostOnReset: [] }),
  pending_saves: () => [],
  list_drafts: () => [],
  list_folder: () => [],
};
const embedder = (installed: boolean) => ({ name: "multilingual-e5-small", generation: "g", license: "MIT", installed, downloadBytes: 123 * mib });
const judge = (installed: boolean) => ({ name: "bge-reranker-v2-m3", generation: "j", license: "Apache-2.0", installed, downloadBytes: 600 * mib });
const status = (embedded: number, total: number) => ({
  indexedDocuments: 3,
  skipped: [],
  keywordState: "ready",
  embeddedChunks: embedded,
  totalChunks: total,
  lastEmbeddedAt: null,
  lastReconciledAt: null,
});
const overview = () => ({ markdownFiles: 3, status: status(0, 0) });
const report = () => ({ scanned: 3, indexed: 0, unchanged: 3, removed: 0, complete: true, verified: 0, full: false, status: status(0, 0) });
const models = [
  { id: "openai/gpt-6-luna", label: "OpenAI: GPT-6 Luna" },
  { id: "qwen/qwen3.7-flash", label: "Qwen: Qwen3.7 Flash" },
];
const external = (enabled: boolean, hasKey: boolean, model = "openai/gpt-6-luna") => ({
  enabled,
  model,
  hasKey,
  active: enabled && hasKey,
  models,
});

async function openSearchPage(app: FakeApp) {
  const { page } = app;
  await page.locator('.editor-row[aria-busy="false"]').waitFor();
  await page.keyboard.press("Control+Comma");
  const dialog = page.getByRole("dialog", { name: "설정" });
  await dialog.getByRole("navigation", { name: "설정 분류" }).getByRole("button", { name: "검색" }).click();
  return dialog;
}

describe("settings search page", () => {
  test("installing the model shows the download in megabytes; removing the judge asks first and shows a failure", async () => {
    const install = deferred<unknown>();
    let push: ((message: unknown) => Promise<void>) | undefined;
    const app = await openApp({
      ...folder,
      model_status: () => embedder(false),
      judge_status: () => judge(true),
      index_overview: overview,
      reconcile_vault: report,
      embed_vault: () => ({ embedded: 0, remaining: 0, complete: true }),
      external_check_status: () => {
        throw new CommandFailure("IO_ERROR", "읽지 못했습니다.");
      },
      install_model: (_args, context) => {
        push = context.push;
        return install.promise;
      },
      remove_judge: () => {
        throw new CommandFailure("BUSY", "다른 곳에서 이 모델을 설치하거나 지우는 중입니다. 끝난 뒤 다시 시도하세요.");
      },
    });
    try {
      const dialog = await openSearchPage(app);
      const keyword = dialog.getByRole("region", { name: "키워드 검색" });
      await keyword.getByText("3 / 3").waitFor();
      await keyword.getByText("건너뜀: 0").waitFor();

      const semantic = dialog.getByRole("region", { name: "의미 검색" });
      await semantic.getByText("multilingual-e5-small · MIT").waitFor();
      await semantic.getByRole("button", { name: "모델 설치 (123MB)" }).click();
      await until(() => push !== undefined, "install call");
      await push!({ done: 12 * mib, total: 123 * mib });
      await semantic.getByText("내려받는 중 12MB / 123MB").first().waitFor();
      assert.ok(await semantic.getByRole("button", { name: "모델 다운로드 중…" }).isDisabled());
      install.resolve(embedder(true));
      await semantic.getByRole("group", { name: "의미 검색 색인" }).getByText("임베딩 현황").waitFor();

      // A failed status read of the external judge hides its part.
      const judgePart = semantic.getByRole("group", { name: "맥락 판단 모델" });
      await judgePart.getByRole("status").filter({ hasText: "설치됨" }).waitFor();
      assert.equal(await judgePart.getByRole("group", { name: "외부 LLM 확인" }).count(), 0);

      await judgePart.getByRole("button", { name: "판단 모델 삭제" }).click();
      await judgePart.getByText("모델 파일(600MB)을 지울까요? 다시 쓰려면 새로 내려받아야 합니다.").waitFor();
      await judgePart.getByRole("button", { name: "삭제", exact: true }).click();
      await judgePart.getByRole("alert").getByText("다른 곳에서 이 모델을 설치하거나 지우는 중입니다. 끝난 뒤 다시 시도하세요.").waitFor();
      await judgePart.getByRole("button", { name: "취소" }).click();
      await judgePart.getByRole("button", { name: "판단 모델 삭제" }).waitFor();
    } finally {
      install.resolve(embedder(true));
      await app.close();
    }
  });

  test("external judge: the stored key can be checked with an empty input; saving a key empties the input", async () => {
    const app = await openApp({
      ...folder,
      model_status: () => embedder(false),
      judge_status: () => judge(false),
      index_overview: overview,
      reconcile_vault: report,
      external_check_status: () => external(true, true),
      verify_external_key: () => null,
      save_external_check: (args) => external(Boolean(args.enabled), args.key === null ? true : String(args.key).trim() !== "", String(args.model)),
    });
    try {
      const dialog = await openSearchPage(app);
      const part = dialog.getByRole("group", { name: "외부 LLM 확인" });
      await part.getByText("맥락 판단 모델이 없으면 찾은 노트를 모두 외부 LLM에게 묻습니다.").waitFor();
      const key = part.getByLabel("OpenRouter API 키");
      assert.equal(await key.getAttribute("placeholder"), "저장됨 — 바꾸려면 새 키 입력");
      assert.ok(await part.getByRole("button", { name: "저장", exact: true }).isDisabled());

      await part.getByRole("button", { name: "키 확인" }).click();
      await part.getByText("OpenRouter가 이 키를 받았습니다.").waitFor();
      assert.deepEqual(app.callsOf("verify_external_key")[0]!.args, { key: null });

      await key.fill(" sk-or-new ");
      await key.press("Enter");
      await part.getByText("API 키를 저장했습니다.").waitFor();
      assert.deepEqual(app.callsOf("save_external_check")[0]!.args, { enabled: true, model: "openai/gpt-6-luna", key: " sk-or-new " });
      assert.equal(await key.inputValue(), "");

      await part.getByRole("radio", { name: "Qwen: Qwen3.7 Flash" }).click();
      await until(() => app.callsOf("save_external_check").length === 2, "model saved");
      assert.deepEqual(app.callsOf("save_external_check")[1]!.args, { enabled: true, model: "qwen/qwen3.7-flash", key: null });

      await part.getByRole("button", { name: "키 지우기" }).click();
      await part.getByText("API 키를 지웠습니다.").waitFor();
      await part.getByText("키를 저장해야 동작합니다.").waitFor();
      assert.ok(await part.getByRole("button", { name: "키 확인" }).isDisabled());
    } finally {
      await app.close();
    }
  });

  test("with the model installed but no folder open, the counts show dashes and re-running is disabled", async () => {
    const app = await openApp({
      model_status: () => embedder(true),
      judge_status: () => judge(true),
      external_check_status: () => external(false, false),
    });
    try {
      const dialog = await openSearchPage(app);
      const part = dialog.getByRole("group", { name: "의미 검색 색인" });
      await part.getByText("남음: —").waitFor();
      await part.getByText("—", { exact: true }).waitFor();
      assert.ok(await part.getByRole("button", { name: "임베딩 재실행" }).isDisabled());
      assert.equal(await dialog.getByLabel("OpenRouter API 키").count(), 0);
    } finally {
      await app.close();
    }
  });

  test("keyword section: a failed pass says editing still works and offers a retry; skipped files beyond five are counted", async () => {
    let passes = 0;
    const skipped = Array.from({ length: 7 }, (_, i) => ({ path: `큰/${i}.md`, reason: i === 0 ? "TOO_LARGE" : "SOMETHING_NEW" }));
    const app = await openApp({
      ...folder,
      model_status: () => embedder(false),
      judge_status: () => judge(false),
      external_check_status: () => external(false, false),
      index_overview: () => ({ markdownFiles: 10, status: { ...status(0, 0), skipped } }),
      reconcile_vault: () => {
        passes++;
        if (passes === 1) throw new CommandFailure("IO_ERROR", "<b>폴더</b>를 읽지 못했습니다.");
        return report();
      },
    });
    try {
      const dialog = await openSearchPage(app);
      const keyword = dialog.getByRole("region", { name: "키워드 검색" });
      await keyword.getByRole("alert").getByText("<b>폴더</b>를 읽지 못했습니다. 편집과 저장은 그대로 됩니다.").waitFor();
      await keyword.getByText("오류 내역 (1)").click();
      await keyword.getByText(/^\d\d:\d\d:\d\d · 폴더 확인 · IO_ERROR$/).waitFor();
      await keyword.getByText("건너뛴 파일 (7)").click();
      await keyword.getByText("색인 파일 크기 한도 초과 (최대 10 MiB)").waitFor();
      assert.equal(await keyword.locator(".skipped-files li").count(), 5);
      await keyword.getByText("외 2개").waitFor();

      await keyword.getByRole("button", { name: "색인 재시도" }).click();
      await until(() => passes === 2, "retry");
      await keyword.getByRole("button", { name: "색인 재실행" }).waitFor();
      assert.equal(await keyword.getByRole("alert").count(), 0);
    } finally {
      await app.close();
    }
  });
});
