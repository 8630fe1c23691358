import { test } from "node:test";
import assert from "node:assert/strict";
import {
  agentLine,
  agentsStatus,
  cleanInbox,
  connectedNotice,
  copiedText,
  inboxError,
  mcpConfigText,
  newlyConnected,
  setupCommands,
  shellQuote,
  stateWord,
  storedInbox,
  storedSwitch,
  type AgentLink,
  type AgentReport,
} from "../../src/agents/agentText";

const agent = (extra: Partial<AgentLink>): AgentLink => ({
  kind: "claude",
  name: "Claude Code",
  executable: "/usr/bin/claude",
  version: "1.0",
  skill: "current",
  mcp: "current",
  error: null,
  ...extra,
});

test("agent lines: summary and tone by executable, skill and MCP state", () => {
  const cases: [Partial<AgentLink>, boolean, string, string][] = [
    [{}, true, "연결됨", "ok"],
    [{ mcp: "absent" }, false, "연결됨 · CLI와 스킬만", "ok"],
    [{}, false, "일부만 연결됨", "warn"],
    [{ mcp: "stale" }, true, "다시 연결 필요", "warn"],
    [{ skill: "stale", mcp: "absent" }, true, "다시 연결 필요", "warn"],
    [{ skill: "absent", mcp: "absent" }, true, "연결 안 됨", "muted"],
    [{ skill: "absent" }, true, "일부만 연결됨", "warn"],
    [{ executable: null, skill: "absent", mcp: "absent" }, true, "설치 안 됨", "muted"],
    [{ executable: null, mcp: "absent" }, false, "설치 안 됨 · 이전 설정이 남아 있음", "muted"],
  ];
  for (const [extra, mcp, summary, tone] of cases) {
    const line = agentLine(agent(extra), mcp);
    assert.deepEqual([line.summary, line.tone], [summary, tone], JSON.stringify(extra));
  }
  assert.deepEqual(["current", "stale", "absent", "weird"].map(stateWord), ["있음", "오래됨", "없음", "없음"]);
});

test("page status and the announcement of newly connected agents", () => {
  const codex = agent({ kind: "codex", name: "Codex", skill: "absent", mcp: "absent" });
  const report: AgentReport = { connection: null, agents: [agent({}), codex] };
  assert.equal(agentsStatus(true, true, report, true), "연결 중…");
  assert.equal(agentsStatus(false, false, report, true), "폴더를 열어 주세요");
  assert.equal(agentsStatus(false, true, null, true), "확인 중");
  assert.equal(agentsStatus(false, true, { connection: null, agents: [agent({ executable: null })] }, true), "에이전트 없음");
  assert.equal(agentsStatus(false, true, report, true), "연결됨 1 / 2");
  assert.equal(agentsStatus(false, true, { connection: null, agents: [agent({})] }, true), "연결됨 1");

  const after: AgentReport = { connection: null, agents: [agent({}), { ...codex, skill: "current", mcp: "current" }] };
  assert.deepEqual(newlyConnected(report, after, true), ["Codex"]);
  assert.deepEqual(newlyConnected(after, after, true), []);
  assert.deepEqual(newlyConnected(null, after, true), ["Claude Code", "Codex"]);
  assert.equal(connectedNotice(["Claude Code", "Codex"]), "Claude Code, Codex에 연결했습니다. 설정 → 에이전트에서 바꿀 수 있습니다.");
  assert.equal(connectedNotice([]), null);
});

test("inbox folder rule", () => {
  const nameError = (part: string) => `"${part}"은(는) 폴더 이름으로 쓸 수 없습니다.`;
  const cases: [string, string | null][] = [
    ["", null],
    ["Inbox_MLF", null],
    ["노트/받은 편지함", null],
    ["com0", null],
    ["consoles", null],
    ["Notes\\Inbox", "폴더는 / 로 구분한 보관함 안의 상대 경로여야 합니다."],
    ["C:/Inbox", "폴더는 / 로 구분한 보관함 안의 상대 경로여야 합니다."],
    ["Inbox\u0007", "폴더 이름에 제어 문자를 쓸 수 없습니다."],
    ["Inbox\u007f", "폴더 이름에 제어 문자를 쓸 수 없습니다."],
    ["Notes/./Inbox", "폴더 경로에 빈 이름이나 . 또는 .. 을 쓸 수 없습니다."],
    ["Notes//Inbox", "폴더 경로에 빈 이름이나 . 또는 .. 을 쓸 수 없습니다."],
    ["../Inbox", "폴더 경로에 빈 이름이나 . 또는 .. 을 쓸 수 없습니다."],
    ["Notes/aux.txt", nameError("aux.txt")],
    ["LPT9", nameError("LPT9")],
    ["Nul", nameError("Nul")],
    ["a/what?", nameError("what?")],
    ["a/b*", nameError("b*")],
    ['a/"q"', nameError('"q"')],
    ["a/trailing.", nameError("trailing.")],
    ["a/trailing ", nameError("trailing ")],
    ["가".repeat(80), null],
    ["가".repeat(81), "폴더 이름이 너무 깁니다."],
  ];
  for (const [folder, error] of cases) assert.equal(inboxError(folder), error, folder);
  assert.equal(cleanInbox("  /Notes/ "), "Notes");
  assert.equal(cleanInbox("//a/b//"), "a/b");
  assert.equal(storedInbox(null), "Inbox_MLF");
  assert.equal(storedInbox(""), "");
  assert.equal(storedInbox("a/../b"), "Inbox_MLF");
  assert.equal(storedInbox("Notes/Inbox"), "Notes/Inbox");
  assert.deepEqual(["true", "false", "TRUE", null].map((v) => storedSwitch(v, true)), [true, false, true, true]);
  assert.equal(storedSwitch("yes", false), false);
});

test("the copyable MCP configuration and shell commands", () => {
  const connection = { binary: "/opt/mind loft/mindloft", vault: "/home/u/it's notes", inbox: "Inbox_MLF" };
  assert.equal(
    mcpConfigText(connection),
    `{
  "mcpServers": {
    "mlf": {
      "command": "/opt/mind loft/mindloft",
      "args": [
        "mcp",
        "serve",
        "--vault",
        "/home/u/it's notes",
        "--inbox",
        "Inbox_MLF"
      ]
    }
  }
}`,
  );
  const serve = `'/opt/mind loft/mindloft' mcp serve --vault '/home/u/it'\\''s notes' --inbox 'Inbox_MLF'`;
  assert.equal(
    setupCommands(connection),
    [
      `claude mcp add --scope user --transport stdio mlf -- ${serve}`,
      `codex mcp add mlf -- ${serve}`,
      `'/opt/mind loft/mindloft' skill export --vault '/home/u/it'\\''s notes' --output <폴더>`,
    ].join("\n"),
  );
  assert.equal(shellQuote(""), "''");
  assert.equal(shellQuote("$(rm -rf ~) `x` \\ \"q\""), "'$(rm -rf ~) `x` \\ \"q\"'");
  assert.equal(copiedText("MCP 설정", true), "MCP 설정을(를) 복사했습니다.");
  assert.equal(copiedText("명령", false), "복사하지 못했습니다. 아래 내용을 직접 선택해 복사하세요.");
});
