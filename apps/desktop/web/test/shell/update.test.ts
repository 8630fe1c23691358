import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { downloadPercent, UpdateController, unsavedStop, type Timers, type UpdateClient } from "../../src/update/controller";
import type { DownloadProgress, UpdateInfo } from "../../src/api/update";

class FakeTimers implements Timers {
  now = 0;
  private pending: { at: number; callback: () => void; id: number }[] = [];
  private next = 1;
  set(callback: () => void, ms: number) {
    const id = this.next++;
    this.pending.push({ at: this.now + ms, callback, id });
    return id;
  }
  clear(handle: unknown) {
    this.pending = this.pending.filter((t) => t.id !== handle);
  }
  async advance(ms: number) {
    this.now += ms;
    const due = this.pending.filter((t) => t.at <= this.now);
    this.pending = this.pending.filter((t) => t.at > this.now);
    for (const t of due) t.callback();
    await new Promise((r) => setImmediate(r));
  }
}

const v2: UpdateInfo = { version: "0.2.0", currentVersion: "0.1.0", notes: "고침" };

function client(overrides: Partial<UpdateClient> = {}) {
  const calls: string[] = [];
  const base: UpdateClient = {
    available: () => true,
    check: async (startup = false) => {
      calls.push(`check:${startup}`);
      return v2;
    },
    download: async (onProgress: (p: DownloadProgress) => void) => {
      calls.push("download");
      onProgress({ done: 5, total: 10 });
      return null;
    },
    install: async () => {
      calls.push("install");
      return null;
    },
  };
  return { calls, client: { ...base, ...overrides } };
}

describe("update controller", () => {
  test("the start-up check runs after 2 s, quietly, and announces once per version for 60 s", async () => {
    const timers = new FakeTimers();
    const { calls, client: c } = client();
    const controller = new UpdateController(c, async () => true, timers);
    controller.start();
    await timers.advance(1_999);
    assert.deepEqual(calls, []);
    await timers.advance(1);
    assert.deepEqual(calls, ["check:true"]);
    assert.deepEqual(controller.phase, { kind: "found", info: v2 });
    assert.equal(controller.notice, v2);
    await timers.advance(59_999);
    assert.equal(controller.notice, v2);
    await timers.advance(1);
    assert.equal(controller.notice, null);

    await controller.check();
    assert.equal(controller.notice, null, "same version is not announced twice");
    await controller.check();
    assert.equal(controller.notice, null);
  });

  test("a failed start-up check shows nothing; a manual one shows the failure", async () => {
    const timers = new FakeTimers();
    const { client: c } = client({
      check: async () => {
        throw { code: "UPDATE_UNAVAILABLE", message: "업데이트 서버에 연결하지 못했습니다. 인터넷 연결을 확인하세요.", retryable: false };
      },
    });
    const controller = new UpdateController(c, async () => true, timers);
    const seen: string[] = [];
    controller.subscribe(() => seen.push(controller.phase.kind));
    controller.start();
    await timers.advance(2_000);
    assert.deepEqual(seen, []);
    assert.equal(controller.phase.kind, "idle");
    await controller.check();
    assert.deepEqual(seen, ["checking", "failed"]);
    assert.deepEqual(controller.phase, {
      kind: "failed",
      message: "업데이트 서버에 연결하지 못했습니다. 인터넷 연결을 확인하세요.",
      info: null,
    });
  });

  test("outside the shell nothing is scheduled", async () => {
    const timers = new FakeTimers();
    const { calls, client: c } = client({ available: () => false });
    new UpdateController(c, async () => true, timers).start();
    await timers.advance(10_000);
    assert.deepEqual(calls, []);
  });

  test("install downloads with progress, saves everything, then installs; unsaved notes stop it", async () => {
    const { calls, client: c } = client();
    let saved = false;
    const controller = new UpdateController(c, async () => saved, new FakeTimers());
    const phases: unknown[] = [];
    controller.subscribe(() => phases.push(controller.phase));
    await controller.install(v2);
    assert.deepEqual(phases, [
      { kind: "downloading", info: v2, progress: null },
      { kind: "downloading", info: v2, progress: { done: 5, total: 10 } },
      { kind: "installing", info: v2 },
      { kind: "failed", message: unsavedStop, info: v2 },
    ]);
    assert.deepEqual(calls, ["download"]);
    saved = true;
    await controller.install(v2);
    assert.deepEqual(calls, ["download", "download", "install"]);
  });

  test("one operation at a time", async () => {
    let release!: () => void;
    const { calls, client: c } = client({
      check: async () => {
        calls.push("check");
        await new Promise<void>((r) => (release = r));
        return null;
      },
    });
    const controller = new UpdateController(c, async () => true, new FakeTimers());
    const first = controller.check();
    await controller.check();
    await controller.install(v2);
    release();
    await first;
    assert.deepEqual(calls, ["check"]);
    assert.equal(controller.phase.kind, "latest");
  });

  test("download percentage", () => {
    assert.equal(downloadPercent(null), null);
    assert.equal(downloadPercent({ done: 5, total: null }), null);
    assert.equal(downloadPercent({ done: 5, total: 0 }), null);
    assert.equal(downloadPercent({ done: 999, total: 1000 }), 99);
    assert.equal(downloadPercent({ done: 1200, total: 1000 }), 100);
  });
});
