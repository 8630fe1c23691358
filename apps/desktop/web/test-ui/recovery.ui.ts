// The recovery dialogs against the fake bridge: which dialog the road opens, the texts of each,
// and the calls behind their buttons.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { closeAll, CommandFailure, deferred, openApp, until, type FakeApp } from "./harness";

after(closeAll);

const vault = { vaultId: "a".repeat(64), name: "노트" };
const ok = { state: "ok", message: null, quarantined: [], lostOnReset: [] };
const snapshot = (path: string, content: string, revision = "r1") => ({
  vaultId: vault.vaultId,
  documentId: `doc-${path}`,
  relativePath: path,
  revision,
  content,
});
const draft = (path: string, content: string, extra: Record<string, unknown> = {}) => ({
  draftId: `draft-${path}`,
  sequence: 3,
  base: snapshot(path, "원본"),
  content,
  mode: "rich",
  assets: [],
  pendingSave: null,
  ...extra,
});
const pendingSave = (path: string, extra: Record<string, unknown> = {}) => ({
  request: `req-${path}`,
  relativePath: path,
  documentId: `doc-${path}`,
  kind: "update",
  before: "전",
  requested: "요청한 글",
  current: "바뀐 글",
  currentState: "changed",
  ...extra,
});

// The update check, the folder's index and model reads, the sidebar's listing and the agents' calls run beside the road.
const background = new Set(["update_check", "judge_status", "model_status", "index_overview", "reconcile_vault", "list_folder"]);
const commands = (app: FakeApp) => app.calls.map((c) => c.cmd).filter((c) => !background.has(c) && !c.startsWith("agent_"));

describe("damaged state", () => {
  test("texts, reset, and the road walked again", async () => {
    const health = [
      {
        state: "damaged",
        message: "앱 상태 파일이 손상되었습니다(file is not a database).",
        quarantined: ["state-1", "state-2"],
        lostOnReset: ["끝내지 못한 저장 기록", "색인"],
      },
      ok,
    ];
    const reset = deferred<unknown>();
    const app = await openApp({
      restore_folder: () => vault,
      state_health: () => health.shift(),
      reset_state: () => reset.promise,
      pending_saves: () => [],
      list_drafts: () => [],
    });
    const { page } = app;
    try {
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("앱 상태 파일 손상").waitFor();
      await dialog.getByText("이 폴더의 앱 상태 파일을 읽을 수 없습니다.", { exact: false }).waitFor();
      assert.equal(await dialog.locator("pre").textContent(), "앱 상태 파일이 손상되었습니다(file is not a database).");
      assert.deepEqual(await dialog.locator("li").allTextContents(), ["끝내지 못한 저장 기록", "색인"]);
      await dialog.getByText("이전에 보관한 손상본: state-1, state-2").waitFor();
      assert.equal(app.callsOf("pending_saves").length, 0);

      const start = dialog.getByRole("button", { name: "손상본을 보관하고 새 상태로 시작" });
      await start.click();
      await until(() => app.callsOf("reset_state").length === 1, "reset");
      assert.equal(await start.isDisabled(), true);
      reset.resolve({ quarantineFolder: "/q", lost: [] });
      await dialog.waitFor({ state: "detached" });
      await until(() => app.callsOf("list_drafts").length === 1, "road again");
      assert.deepEqual(commands(app), [
        "restore_folder",
        "state_health",
        "reset_state",
        "rebuild_index",
        "state_health",
        "pending_saves",
        "list_drafts",
      ]);
    } finally {
      await app.close();
    }
  });

  test("an unsupported state offers only later; a failed reset shows after the dialog closes", async () => {
    const app = await openApp({
      restore_folder: () => vault,
      state_health: () => ({ state: "unsupported", message: null, quarantined: [], lostOnReset: ["x"] }),
    });
    try {
      const dialog = app.page.getByRole("alertdialog");
      await dialog.getByText("새 버전의 앱이 만든 상태입니다. 앱을 업데이트하세요.").waitFor();
      assert.deepEqual(await dialog.getByRole("button").allTextContents(), ["나중에"]);
      assert.equal(await dialog.locator("li").count(), 0);
      await dialog.getByRole("button", { name: "나중에" }).click();
      await dialog.waitFor({ state: "detached" });
    } finally {
      await app.close();
    }

    const failing = await openApp({
      restore_folder: () => vault,
      state_health: () => ({ state: "damaged", message: null, quarantined: [], lostOnReset: [] }),
      reset_state: () => {
        throw new CommandFailure("BUSY", "폴더의 색인 또는 임베딩 작업이 끝난 뒤 다시 시도하세요.");
      },
    });
    try {
      const dialog = failing.page.getByRole("alertdialog").filter({ hasText: "앱 상태 파일 손상" });
      await dialog.getByRole("button", { name: "손상본을 보관하고 새 상태로 시작" }).click();
      await until(() => failing.callsOf("reset_state").length === 1, "reset");
      assert.equal(await failing.page.getByText("작업을 완료하지 못했습니다").count(), 0);
      await dialog.getByRole("button", { name: "나중에" }).click();
      await failing.page.getByText("폴더의 색인 또는 임베딩 작업이 끝난 뒤 다시 시도하세요.").waitFor();
    } finally {
      await failing.close();
    }
  });
});

describe("unfinished saves", () => {
  test("blocks, an unreadable file only kept, the last one resolved opens the drafts", async () => {
    let pending = [
      pendingSave("메모/바뀐.md"),
      pendingSave("지운.md", { kind: "delete", requested: null, current: null, currentState: "missing" }),
      pendingSave("큰.md", { current: null, currentState: "unreadable:TOO_LARGE", requested: "가".repeat(450) }),
    ];
    const app = await openApp({
      restore_folder: () => vault,
      state_health: () => ok,
      pending_saves: () => pending,
      list_drafts: () => [draft("메모/바뀐.md", "요청한 글")],
      resolve_pending_save: (args) => {
        pending = pending.filter((p) => p.request !== args.request);
        return null;
      },
    });
    const { page } = app;
    try {
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("끝내지 못한 저장 확인").waitFor();
      await until(() => app.callsOf("list_drafts").length === 1, "drafts read");
      const names = await dialog.locator(".recovery-name").allTextContents();
      assert.deepEqual(names, [
        "메모/바뀐.md · 수정 · 파일이 바뀌었습니다",
        "지운.md · 삭제 · 파일이 사라졌습니다",
        "큰.md · 수정 · 파일을 읽을 수 없습니다 (TOO_LARGE)",
      ]);
      const texts = await dialog.locator("pre").allTextContents();
      assert.deepEqual(texts.slice(0, 4), ["요청한 글", "바뀐 글", "(삭제)", "(파일이 사라졌습니다)"]);
      assert.equal(texts[4], "가".repeat(400));
      assert.equal(texts[5], "(파일을 읽을 수 없습니다 (TOO_LARGE))");
      await dialog.getByRole("button", { name: "지운.md 요청했던 내용 적용" }).filter({ hasText: "요청대로 삭제" }).waitFor();
      assert.equal(await dialog.getByRole("button", { name: "큰.md 요청했던 내용 적용" }).isDisabled(), true);
      assert.equal(await dialog.getByRole("button", { name: "큰.md 지금 파일 유지" }).isDisabled(), false);

      await dialog.getByRole("button", { name: "큰.md 지금 파일 유지" }).click();
      await dialog.locator(".recovery-item").nth(1).waitFor({ state: "visible" });
      await until(() => app.callsOf("pending_saves").length === 2, "list again");
      await dialog.locator(".recovery-name", { hasText: "큰.md" }).waitFor({ state: "detached" });
      assert.deepEqual(app.callsOf("resolve_pending_save")[0]!.args, {
        vaultId: vault.vaultId,
        request: "req-큰.md",
        resolution: "keep-current",
      });
      assert.equal(app.callsOf("list_drafts").length, 1);

      await dialog.getByRole("button", { name: "지운.md 요청했던 내용 적용" }).click();
      await dialog.locator(".recovery-name", { hasText: "지운.md" }).waitFor({ state: "detached" });
      // Settling the last one starts a reconcile.
      const reconciles = app.callsOf("reconcile_vault").length;
      await dialog.getByRole("button", { name: "메모/바뀐.md 요청했던 내용 적용" }).click();
      await page.getByRole("alertdialog").getByText("미저장 편집 내용 복구").waitFor();
      await until(() => app.callsOf("reconcile_vault").length === reconciles + 1, "reconcile after the review");
      assert.equal(app.callsOf("list_drafts").length, 2);
      assert.equal(app.callsOf("resolve_pending_save")[2]!.args.resolution, "apply-requested");
    } finally {
      await app.close();
    }
  });
});

describe("unsaved edits", () => {
  test("discard removes the record; a failed checkpoint keeps it and shows on the error line", async () => {
    const records = [draft("a.md", "지난 실행의 글 ".repeat(60)), draft("e.md", "다섯 번째")];
    const app = await openApp({
      restore_folder: () => vault,
      state_health: () => ok,
      pending_saves: () => [],
      list_drafts: () => records,
      discard_draft: () => null,
      read_note: (args) => snapshot(String(args.path), "원본"),
      checkpoint_draft: () => {
        throw new CommandFailure("IO_ERROR", "복구용 편집 기록을 저장하지 못했습니다.");
      },
    });
    const { page } = app;
    try {
      const dialog = page.getByRole("alertdialog");
      await dialog.getByText("미저장 편집 내용 복구").waitFor();
      await dialog.getByText("지난 실행에서 저장하지 못한 내용입니다.", { exact: false }).waitFor();
      assert.equal(((await dialog.locator("pre").first().textContent()) ?? "").length, 500);

      await dialog.getByRole("button", { name: "a.md 복구 기록 버리기" }).click();
      await dialog.locator(".recovery-name", { hasText: "a.md" }).waitFor({ state: "detached" });
      assert.deepEqual(app.callsOf("discard_draft")[0]!.args, { vaultId: vault.vaultId, id: "draft-a.md", sequence: 3 });

      await dialog.getByRole("button", { name: "e.md 편집 내용 복구" }).click();
      await dialog.getByRole("alert").getByText("복구용 편집 기록을 저장하지 못했습니다.").waitFor();
      assert.equal(app.callsOf("discard_draft").length, 1);
      assert.equal(await dialog.locator(".recovery-name", { hasText: "e.md" }).count(), 1);
      assert.equal(await page.locator(".editor-pane").count(), 0);
    } finally {
      await app.close();
    }
  });

  const attempt = { id: "save-1", draft: "저장한 글", revision: "r1" };
  const cases: {
    name: string;
    record: ReturnType<typeof draft>;
    savedAttempt?: unknown;
    read: (path: string) => unknown;
    banner: string | null;
    saveButton?: { text: string; disabled: boolean };
  }[] = [
    {
      name: "edits not saved come back blocked under the recovered banner",
      record: draft("메모/b.md", "고친 글"),
      read: (path) => snapshot(path, "원본"),
      banner: "미저장 편집 내용을 복구했습니다. 확인 후 저장하세요. 편집한 내용은 유지됩니다.",
      saveButton: { text: "복구 내용 저장", disabled: false },
    },
    {
      name: "edits already on disk come back clean",
      record: draft("b.md", "고친 글"),
      read: (path) => snapshot(path, "고친 글", "r2"),
      banner: null,
    },
    {
      name: "a committed pending save is the base, not the older one",
      record: draft("b.md", "저장한 글", { pendingSave: attempt }),
      savedAttempt: snapshot("b.md", "저장한 글", "r5"),
      read: (path) => snapshot(path, "저장한 글", "r5"),
      banner: null,
    },
    {
      name: "a note deleted meanwhile comes back as a conflict that cannot be saved",
      record: draft("b.md", "고친 글"),
      read: () => {
        throw new CommandFailure("NOT_FOUND", "파일이 삭제되거나 이동되었습니다.");
      },
      banner: "복구 기록 이후 원본이 변경되었거나 읽을 수 없습니다. 편집한 내용은 유지됩니다.",
      saveButton: { text: "다시 저장", disabled: true },
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const app = await openApp({
        restore_folder: () => vault,
        state_health: () => ok,
        pending_saves: () => [],
        list_drafts: () => [c.record],
        saved_attempt: () => c.savedAttempt ?? null,
        read_note: (args) => c.read(String(args.path)),
        checkpoint_draft: () => null,
        discard_draft: () => null,
        read_image: () => {
          throw new CommandFailure("NOT_FOUND", "없음");
        },
      });
      const { page } = app;
      const path = c.record.base.relativePath;
      try {
        const dialog = page.getByRole("alertdialog");
        await dialog.getByRole("button", { name: `${path} 편집 내용 복구` }).click();
        await dialog.waitFor({ state: "detached" });
        await page.locator(".editor-pane", { hasText: c.record.content }).waitFor();
        assert.equal(await page.locator(".titlebar-title").textContent(), path.slice(path.lastIndexOf("/") + 1));

        // The new record is written before the old one is discarded.
        const order = commands(app).filter((cmd) => cmd === "checkpoint_draft" || cmd === "discard_draft");
        assert.deepEqual(order.slice(0, 2), ["checkpoint_draft", "discard_draft"]);
        const written = app.callsOf("checkpoint_draft")[0]!.args.record as { draftId: string; content: string; base: { revision: string } };
        assert.notEqual(written.draftId, c.record.draftId);
        assert.equal(written.content, c.record.content);
        assert.deepEqual(app.callsOf("discard_draft")[0]!.args, { vaultId: vault.vaultId, id: c.record.draftId, sequence: 3 });
        if (c.savedAttempt) assert.equal(written.base.revision, "r5");

        const banner = page.locator(".save-error-banner");
        if (c.banner === null) {
          assert.equal(await banner.count(), 0);
          assert.equal(await page.locator(".status-line").textContent(), "저장됨");
        } else {
          assert.equal(await banner.locator("span").first().textContent(), c.banner);
          const save = banner.getByRole("button", { name: c.saveButton!.text });
          assert.equal(await save.isDisabled(), c.saveButton!.disabled);
        }
      } finally {
        await app.close();
      }
    });
  }
});
