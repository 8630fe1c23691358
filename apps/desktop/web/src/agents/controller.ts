// The agents controller of the shell: its stored preferences, the automatic connection when a
// folder opens, one queue that runs connect, disconnect and report strictly in request order,
// and the announcement of agents that became connected.
import type { VaultInfo } from "../api/commands";
import { errorText } from "../api/errors";
import { readPreference, writePreference } from "../shell/preferences";
import {
  connectedNotice,
  inboxError,
  newlyConnected,
  storedInbox,
  storedSwitch,
  type AgentReport,
} from "./agentText";

export const agentKeys = {
  autoConnect: "mindloft.agent-auto-connect",
  mcp: "mindloft.agent-mcp",
  inbox: "mindloft.agent-inbox",
} as const;

export const noticeLifetimeMs = 60_000;

export interface AgentsClient {
  available(): boolean;
  report(vaultId: string, inbox: string): Promise<unknown>;
  connect(vaultId: string, inbox: string, skill: boolean, mcp: boolean): Promise<unknown>;
  disconnect(vaultId: string, inbox: string, skill: boolean, mcp: boolean): Promise<unknown>;
}

export interface AgentsState {
  hasVault: boolean;
  inbox: string;
  autoConnect: boolean;
  mcpEnabled: boolean;
  report: AgentReport | null;
  busy: boolean;
  error: string | null;
  notice: string | null;
}

type Operation = (vaultId: string, inbox: string) => Promise<unknown>;

interface QueueOptions {
  /** Compare with a fresh report first and announce the agents that became connected. */
  announce?: boolean;
  /** Work on the folder open when the step starts, not the one open when it was asked for. */
  off?: boolean;
}

/** Reports arrive as outside JSON; anything without an agents list counts as an empty report. */
function asReport(value: unknown): AgentReport {
  const record = (value ?? {}) as Partial<AgentReport>;
  return { connection: record.connection ?? null, agents: Array.isArray(record.agents) ? record.agents : [] };
}

export class AgentsController {
  private vault: VaultInfo | null = null;
  /** Increases with every folder change; a step of an older folder applies nothing. */
  private folder = 0;
  private pending = 0;
  private tail: Promise<void> = Promise.resolve();
  private before: AgentReport | null = null;
  private noticeTimer: ReturnType<typeof setTimeout> | undefined;
  private readonly listeners = new Set<() => void>();
  state: AgentsState;

  constructor(private readonly client: AgentsClient) {
    this.state = {
      hasVault: false,
      inbox: storedInbox(readPreference(agentKeys.inbox)),
      autoConnect: storedSwitch(readPreference(agentKeys.autoConnect), true),
      mcpEnabled: storedSwitch(readPreference(agentKeys.mcp), true),
      report: null,
      busy: false,
      error: null,
      notice: null,
    };
  }

  get available(): boolean {
    return this.client.available();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(change: Partial<AgentsState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  /** The shell's current folder changed (or the controller starts with one). */
  setVault(vault: VaultInfo | null): void {
    this.vault = vault;
    this.folder++;
    this.before = null;
    this.clearNoticeTimer();
    this.set({ hasVault: vault !== null, report: null, notice: null });
    if (!vault || !this.available) return;
    if (this.state.autoConnect) this.connect(true);
    else this.refresh();
  }

  refresh(): void {
    this.queue((vaultId, inbox) => this.client.report(vaultId, inbox));
  }

  connect(announce = false): void {
    this.queue((vaultId, inbox) => this.client.connect(vaultId, inbox, true, this.state.mcpEnabled), { announce });
  }

  disconnect(): void {
    this.queue((vaultId, inbox) => this.client.disconnect(vaultId, inbox, true, true), { off: true });
  }

  setMcpEnabled(on: boolean): void {
    writePreference(agentKeys.mcp, on ? "true" : "false");
    this.set({ mcpEnabled: on });
    // Only the MCP registration moves; the skill files stay as they are.
    if (on) this.queue((vaultId, inbox) => this.client.connect(vaultId, inbox, false, true));
    else this.queue((vaultId, inbox) => this.client.disconnect(vaultId, inbox, false, true), { off: true });
  }

  /** Returns the folder rule's complaint, or null once the folder is stored and a connection queued. */
  setInbox(value: string): string | null {
    const error = inboxError(value);
    if (error !== null) return error;
    writePreference(agentKeys.inbox, value);
    this.set({ inbox: value });
    this.connect();
    return null;
  }

  setAutoConnect(on: boolean): void {
    writePreference(agentKeys.autoConnect, on ? "true" : "false");
    this.set({ autoConnect: on });
  }

  dismissNotice(): void {
    this.clearNoticeTimer();
    this.set({ notice: null });
  }

  /** Settles once every operation queued so far has finished. */
  idle(): Promise<void> {
    return this.tail;
  }

  private queue(operation: Operation, options: QueueOptions = {}): void {
    if (!this.available || !this.vault) return;
    const asked = { vault: this.vault, folder: this.folder };
    this.pending++;
    this.set({ busy: true });
    this.tail = this.tail.then(async () => {
      const target = options.off ? { vault: this.vault, folder: this.folder } : asked;
      const current = () => target.folder === this.folder;
      try {
        if (!target.vault || !current()) return;
        const vaultId = target.vault.vaultId;
        this.set({ error: null });
        const inbox = this.state.inbox;
        let before = this.before;
        if (options.announce) {
          before = asReport(await this.client.report(vaultId, inbox));
          if (!current()) return;
        }
        const answer = asReport(await operation(vaultId, inbox));
        if (!current()) return;
        if (options.announce) {
          const notice = connectedNotice(newlyConnected(before, answer, this.state.mcpEnabled));
          if (notice) this.showNotice(notice);
        }
        this.before = answer;
        this.set({ report: answer });
      } catch (failure) {
        if (current()) this.set({ error: errorText(failure) });
      } finally {
        this.pending--;
        if (this.pending === 0) this.set({ busy: false });
      }
    });
  }

  private showNotice(notice: string): void {
    this.clearNoticeTimer();
    this.set({ notice });
    this.noticeTimer = setTimeout(() => this.set({ notice: null }), noticeLifetimeMs);
  }

  private clearNoticeTimer(): void {
    if (this.noticeTimer !== undefined) clearTimeout(this.noticeTimer);
    this.noticeTimer = undefined;
  }

  stop(): void {
    this.clearNoticeTimer();
    this.folder++;
  }
}
