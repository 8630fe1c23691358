// Opens the built interface in headless Chromium with a fake bridge in place of the desktop
// program. The page's own bridge script runs unchanged; only the native message handler is fake.
import { spawn, type ChildProcessWithoutNullStreams } from "node:child_process";
import { createServer, type Server } from "node:http";
import { createInterface } from "node:readline";
import { mkdtempSync, rmSync } from "node:fs";
import { readFile } from "node:fs/promises";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium, type Browser, type Page } from "playwright-core";

export const releaseCsp =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; " +
  "font-src 'self'; connect-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'";

const types: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".woff2": "font/woff2",
};

export interface CallRecord {
  cmd: string;
  args: Record<string, unknown>;
}

export interface CallContext {
  /** Sends a message on the call's progress channel, as the desktop program does. */
  push(message: unknown): Promise<void>;
}

export type Handler = (args: Record<string, unknown>, context: CallContext) => unknown;

export class CommandFailure {
  constructor(
    readonly code: string,
    readonly message: string,
    readonly retryable = false,
  ) {}
}

export interface AppOptions {
  storage?: Record<string, string>;
  colorScheme?: "light" | "dark";
  blockFonts?: boolean;
  /** The page's timers and clock are fake from the start; the test moves them with page.clock. */
  clock?: boolean;
  /** Calls without a handler go to the real command layer over this state folder. */
  host?: { state: string; pick?: string; heldBytes?: number };
  /** A test page (an HTML file) to load in place of the interface. */
  page?: string;
}

/** The test-only dispatch host the build made, when the tests run under CTest. */
export const dispatchHost = process.env.MINDLOFT_DISPATCH_HOST ?? "";

class Host {
  private readonly process: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<number, (reply: string) => void>();
  private next = 1;
  onChannel: (channel: number, message: unknown) => void = () => {};

  // Opening a folder connects the agents installed on the machine: a home of its own keeps
  // their configuration and skill folders away from the user's.
  private readonly home = mkdtempSync(join(tmpdir(), "mindloft-home-"));

  constructor(state: string, pick?: string, heldBytes?: number) {
    const { CLAUDE_CONFIG_DIR: _claude, CODEX_HOME: _codex, ...env } = process.env;
    this.process = spawn(dispatchHost, [], {
      env: {
        ...env,
        HOME: this.home,
        MINDLOFT_STATE_DIR: state,
        MINDLOFT_TEST_PICK: pick ?? "",
        MINDLOFT_TEST_HELD_BYTES: heldBytes === undefined ? "" : String(heldBytes),
        MLF_MODEL_HOST: "off",
      },
      stdio: ["pipe", "pipe", "pipe"],
    });
    createInterface({ input: this.process.stdout }).on("line", (text) => {
      const line = JSON.parse(text) as { id?: number; reply?: string; channel?: number; message?: unknown };
      if (line.channel !== undefined) this.onChannel(line.channel, line.message);
      else if (line.id !== undefined) this.pending.get(line.id)?.(line.reply ?? "");
    });
  }

  call(request: string): Promise<string> {
    const id = this.next++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.process.stdin.write(JSON.stringify({ id, call: request }) + "\n");
    });
  }

  close(): Promise<void> {
    return new Promise<void>((done) => {
      this.process.once("exit", () => done());
      this.process.stdin.end();
    }).finally(() => rmSync(this.home, { recursive: true, force: true }));
  }
}

export interface FakeApp {
  page: Page;
  calls: CallRecord[];
  callsOf(cmd: string): CallRecord[];
  close(): Promise<void>;
}

const site = process.env.MINDLOFT_UI_SITE ?? "";
let browser: Browser | undefined;
let server: Server | undefined;
let origin = "";

async function serve(): Promise<string> {
  if (origin) return origin;
  server = createServer(async (request, response) => {
    const path = normalize(decodeURIComponent(new URL(request.url ?? "/", "http://x").pathname));
    const file = join(site, path === "/" ? "index.html" : path);
    if (!file.startsWith(site)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, {
        "content-type": types[extname(file)] ?? "application/octet-stream",
        "content-security-policy": releaseCsp,
      });
      response.end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server!.listen(0, "127.0.0.1", done));
  const address = server.address();
  origin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  return origin;
}

export async function openApp(handlers: Record<string, Handler>, options: AppOptions = {}): Promise<FakeApp> {
  const base = options.page ? "" : await serve();
  browser ??= await chromium.launch({ executablePath: "/usr/bin/chromium", args: ["--no-sandbox"] });
  const context = await browser.newContext({
    viewport: { width: 1400, height: 900 },
    colorScheme: options.colorScheme ?? "light",
    locale: "ko-KR",
  });
  const page = await context.newPage();
  if (options.blockFonts) await page.route(/\.woff2$/, (route) => route.abort());
  const calls: CallRecord[] = [];
  const heldTexts = new Map<number, string>();
  const host = options.host ? new Host(options.host.state, options.host.pick, options.host.heldBytes) : undefined;
  // Without a host the fake folder is empty unless the test lists it.
  const defaults: Record<string, Handler> = host ? {} : { restore_folder: () => null, list_folder: () => [] };
  const all: Record<string, Handler> = { ...defaults, update_check: () => null, ...handlers };
  if (host) {
    host.onChannel = (channel, message) =>
      void page.evaluate(([id, m]) => (window.__MINDLOFT__ as any)?.deliver(id, m), [channel, message] as const).catch(() => {});
  }

  await page.exposeBinding("__fakeInvoke", async (_source, text: string) => {
    const { cmd, args, edit, held } = JSON.parse(text) as CallRecord & {
      edit?: [number, number, string];
      held?: [number, (string | number)[]][];
    };
    // A draft's texts sent short, rebuilt as the desktop program does: a held text by its number
    // (only the dispatch host holds texts), the text now as its difference from the base.
    for (const [number, path] of held ?? []) {
      const last = path[path.length - 1]!;
      const parent = path.slice(0, -1).reduce<any>((value, step) => value[step], args);
      parent[last] = heldTexts.get(number) ?? "";
    }
    if (edit) {
      const record = args.record as { base: { content: string }; content: string };
      const [head, tail, middle] = edit;
      record.content = record.base.content.slice(0, head) + middle + record.base.content.slice(record.base.content.length - tail);
    }
    calls.push({ cmd, args });
    const handler = all[cmd];
    if (!handler && host) {
      const reply = await host.call(text);
      const { ok, held: named } = JSON.parse(reply) as { ok?: unknown; held?: [number, (string | number)[]][] };
      for (const [number, path] of named ?? []) heldTexts.set(number, path.reduce<any>((value, step) => value[step], ok));
      return reply;
    }
    if (!handler) return JSON.stringify({ error: `${cmd}: 이 명령은 없습니다.` });
    const channel = typeof args.onProgress === "number" ? args.onProgress : undefined;
    const context: CallContext = {
      push: async (message) => {
        if (channel === undefined) throw new Error(`${cmd} has no progress channel`);
        await page.evaluate(([id, m]) => window.__MINDLOFT__ && (window.__MINDLOFT__ as any).deliver(id, m), [channel, message] as const);
      },
    };
    try {
      return JSON.stringify({ ok: (await handler(args, context)) ?? null });
    } catch (failure) {
      if (failure instanceof CommandFailure) {
        return JSON.stringify({ error: { code: failure.code, message: failure.message, retryable: failure.retryable } });
      }
      throw failure;
    }
  });
  await page.addInitScript(() => {
    (window as any).webkit = { messageHandlers: { invoke: { postMessage: (text: string) => (window as any).__fakeInvoke(text) } } };
    // The shell lends its sessions controller to whoever asks with this event.
    (window as any).mindloftSessions = () => {
      const detail: { sessions?: unknown } = {};
      window.dispatchEvent(new CustomEvent("mindloft-test-hooks", { detail }));
      return detail.sessions;
    };
  });
  await page.addInitScript({ path: site ? join(site, "bridge.js") : "src/bridge/bridge.js" });
  if (options.storage) {
    await page.addInitScript((entries) => {
      for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
    }, options.storage);
  }
  if (options.clock) await page.clock.install();
  await page.goto(options.page ? pathToFileURL(options.page).href : `${base}/`);
  return {
    page,
    calls,
    callsOf: (cmd) => calls.filter((c) => c.cmd === cmd),
    close: async () => {
      await context.close();
      await host?.close();
    },
  };
}

export async function closeAll(): Promise<void> {
  await browser?.close();
  browser = undefined;
  await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
  server = undefined;
  origin = "";
}

/** A promise with its resolve and reject exposed, for answers the test decides later. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export async function until(check: () => boolean, what: string, timeoutMs = 5_000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
