// The agents page's derived texts: agent lines, the inbox folder rule, and the copyable setup.

export interface Connection {
  binary: string;
  vault: string;
  inbox: string;
}

export interface AgentLink {
  kind: string;
  name: string;
  executable: string | null;
  version: string | null;
  skill: string;
  mcp: string;
  error: string | null;
}

export interface AgentReport {
  connection: Connection | null;
  agents: AgentLink[];
}

export type AgentTone = "ok" | "muted" | "warn";

export interface AgentLine {
  kind: string;
  name: string;
  version: string | null;
  executable: string | null;
  skill: string;
  mcp: string;
  connected: boolean;
  summary: string;
  tone: AgentTone;
  error: string | null;
}

export function isConnected(agent: AgentLink, mcpEnabled: boolean): boolean {
  return !!agent.executable && agent.skill === "current" && agent.mcp === (mcpEnabled ? "current" : "absent");
}

export function agentLine(agent: AgentLink, mcpEnabled: boolean): AgentLine {
  const connected = isConnected(agent, mcpEnabled);
  const bothAbsent = agent.skill === "absent" && agent.mcp === "absent";
  let summary: string;
  let tone: AgentTone;
  if (agent.executable) {
    if (connected) summary = mcpEnabled ? "연결됨" : "연결됨 · CLI와 스킬만";
    else if (agent.skill === "stale" || agent.mcp === "stale") summary = "다시 연결 필요";
    else if (bothAbsent) summary = "연결 안 됨";
    else summary = "일부만 연결됨";
    tone = connected ? "ok" : bothAbsent ? "muted" : "warn";
  } else {
    summary = bothAbsent ? "설치 안 됨" : "설치 안 됨 · 이전 설정이 남아 있음";
    tone = "muted";
  }
  return {
    kind: agent.kind,
    name: agent.name,
    version: agent.version,
    executable: agent.executable,
    skill: agent.skill,
    mcp: agent.mcp,
    connected,
    summary,
    tone,
    error: agent.error,
  };
}

export function stateWord(state: string): string {
  return state === "current" ? "있음" : state === "stale" ? "오래됨" : "없음";
}

/** The status line of the agents page. */
export function agentsStatus(busy: boolean, hasVault: boolean, report: AgentReport | null, mcpEnabled: boolean): string {
  if (busy) return "연결 중…";
  if (!hasVault) return "폴더를 열어 주세요";
  if (!report) return "확인 중";
  const installed = report.agents.filter((a) => a.executable);
  if (installed.length === 0) return "에이전트 없음";
  const connected = installed.filter((a) => isConnected(a, mcpEnabled)).length;
  return connected === installed.length ? `연결됨 ${connected}` : `연결됨 ${connected} / ${installed.length}`;
}

/** Names of the agents connected in `after` that were not connected (or not listed) in `before`. */
export function newlyConnected(before: AgentReport | null, after: AgentReport, mcpEnabled: boolean): string[] {
  const was = new Set((before?.agents ?? []).filter((a) => isConnected(a, mcpEnabled)).map((a) => a.kind));
  return after.agents.filter((a) => isConnected(a, mcpEnabled) && !was.has(a.kind)).map((a) => a.name);
}

export function connectedNotice(names: readonly string[]): string | null {
  return names.length ? `${names.join(", ")}에 연결했습니다. 설정 → 에이전트에서 바꿀 수 있습니다.` : null;
}

export const defaultInbox = "Inbox_MLF";

const reservedDevice = /^(?:con|prn|aux|nul|com[1-9]|lpt[1-9])(?:\..*)?$/i;
const utf8 = new TextEncoder();

/** Why a vault-relative folder cannot take agents' new notes, or null when it can (empty = the root). */
export function inboxError(folder: string): string | null {
  if (folder === "") return null;
  if (/[\\:]/.test(folder)) return "폴더는 / 로 구분한 보관함 안의 상대 경로여야 합니다.";
  if (/[\u0000-\u001f\u007f]/.test(folder)) return "폴더 이름에 제어 문자를 쓸 수 없습니다.";
  for (const part of folder.split("/")) {
    if (part === "" || part === "." || part === "..") return "폴더 경로에 빈 이름이나 . 또는 .. 을 쓸 수 없습니다.";
    if (/[<>"|?*]/.test(part) || /[. ]$/.test(part) || reservedDevice.test(part)) {
      return `"${part}"은(는) 폴더 이름으로 쓸 수 없습니다.`;
    }
    if (utf8.encode(part).length > 240) return "폴더 이름이 너무 깁니다.";
  }
  return null;
}

/** What the inbox input means: trimmed, without leading or trailing "/". */
export function cleanInbox(input: string): string {
  return input.trim().replace(/^\/+|\/+$/g, "");
}

/** A stored inbox that breaks the rule (or none stored) gives the default. */
export function storedInbox(raw: string | null): string {
  return raw === null || inboxError(raw) !== null ? defaultInbox : raw;
}

/** A stored "true"/"false" switch; anything else gives the default. */
export function storedSwitch(raw: string | null, fallback: boolean): boolean {
  return raw === "true" ? true : raw === "false" ? false : fallback;
}

export function shellQuote(value: string): string {
  return `'${value.replaceAll("'", `'\\''`)}'`;
}

export function mcpConfigText(connection: Connection): string {
  const args = ["mcp", "serve", "--vault", connection.vault, "--inbox", connection.inbox];
  return JSON.stringify({ mcpServers: { mlf: { command: connection.binary, args } } }, null, 2);
}

export function setupCommands(connection: Connection): string {
  const binary = shellQuote(connection.binary);
  const vault = shellQuote(connection.vault);
  const serve = `${binary} mcp serve --vault ${vault} --inbox ${shellQuote(connection.inbox)}`;
  return [
    `claude mcp add --scope user --transport stdio mlf -- ${serve}`,
    `codex mcp add mlf -- ${serve}`,
    `${binary} skill export --vault ${vault} --output <폴더>`,
  ].join("\n");
}

export function copiedText(label: "MCP 설정" | "명령", ok: boolean): string {
  return ok ? `${label}을(를) 복사했습니다.` : "복사하지 못했습니다. 아래 내용을 직접 선택해 복사하세요.";
}
