import { test, mock } from "node:test";
import assert from "node:assert/strict";
import { AgentsController, noticeLifetimeMs, type AgentsClient } from "../../src/agents/controller";

const vault = { vaultId: "a".repeat(64), name: "노트" };
const agent = (connected: boolean) => ({
  kind: "codex",
  name: "Codex",
  executable: "/usr/bin/codex",
  version: null,
  skill: connected ? "current" : "absent",
  mcp: connected ? "current" : "absent",
  error: null,
});

function fakeClient(calls: string[]): AgentsClient {
  return {
    available: () => true,
    report: async () => (calls.push("report"), { connection: null, agents: [agent(false)] }),
    connect: async () => (calls.push("connect"), { connection: null, agents: [agent(true)] }),
    disconnect: async () => (calls.push("disconnect"), { connection: null, agents: [agent(false)] }),
  };
}

test("the announcement lasts 60 s; a folder change forgets it, and without automatic connection only reports", async () => {
  mock.timers.enable({ apis: ["setTimeout"] });
  try {
    const calls: string[] = [];
    const controller = new AgentsController(fakeClient(calls));
    controller.setVault(vault);
    await controller.idle();
    assert.deepEqual(calls, ["report", "connect"]);
    assert.equal(controller.state.notice, "Codex에 연결했습니다. 설정 → 에이전트에서 바꿀 수 있습니다.");
    assert.equal(controller.state.busy, false);
    mock.timers.tick(noticeLifetimeMs - 1);
    assert.notEqual(controller.state.notice, null);
    mock.timers.tick(1);
    assert.equal(controller.state.notice, null);

    controller.connect(true);
    await controller.idle();
    assert.notEqual(controller.state.notice, null);
    controller.setVault(null);
    assert.deepEqual([controller.state.notice, controller.state.report], [null, null]);

    controller.setAutoConnect(false);
    calls.length = 0;
    controller.setVault(vault);
    await controller.idle();
    assert.deepEqual(calls, ["report"]);
    assert.equal(controller.state.notice, null);
  } finally {
    mock.timers.reset();
  }
});

test("nothing is queued without a folder or outside the shell", async () => {
  const calls: string[] = [];
  const controller = new AgentsController(fakeClient(calls));
  controller.connect();
  controller.refresh();
  assert.equal(controller.state.busy, false);
  const outside = new AgentsController({ ...fakeClient(calls), available: () => false });
  outside.setVault(vault);
  await outside.idle();
  assert.deepEqual(calls, []);
  assert.equal(controller.setInbox("a/../b"), "폴더 경로에 빈 이름이나 . 또는 .. 을 쓸 수 없습니다.");
  assert.equal(controller.state.inbox, "Inbox_MLF");
});
