// The "에이전트" page of the settings dialog: connection state per agent, connect and
// disconnect, the MCP switch, hand-made setup for other tools, and the inbox folder.
import { Button, Input, Switch } from "@fluentui/react-components";
import { ArrowClockwiseRegular } from "@fluentui/react-icons";
import { useState, useSyncExternalStore } from "react";
import {
  agentLine,
  agentsStatus,
  cleanInbox,
  copiedText,
  mcpConfigText,
  setupCommands,
  stateWord,
  type Connection,
} from "./agentText";
import type { AgentsController } from "./controller";

export function useAgentsState(controller: AgentsController) {
  return useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.state,
  );
}

export function AgentsPage({ controller }: { controller: AgentsController }) {
  const state = useAgentsState(controller);
  const { report, busy, hasVault, mcpEnabled } = state;
  const lines = report ? report.agents.map((agent) => agentLine(agent, mcpEnabled)) : [];
  const idle = hasVault && !busy;

  return (
    <section className="settings-section agents-page" aria-label="에이전트 연결">
      <div className="settings-heading-row">
        <h3>에이전트 연결</h3>
        <span className="settings-status" role="status">
          {agentsStatus(busy, hasVault, report, mcpEnabled)}
        </span>
      </div>
      <p className="settings-text">
        하네스(Claude Code, Codex 등)가 이 보관함의 노트를 검색해 읽고 지정된 폴더에 새 노트를 만들 수 있으며, 기존 노트는
        고치거나 지우지 못합니다.
      </p>

      <div className="settings-heading-row">
        <h4>연결 상태</h4>
        <Button
          appearance="subtle"
          size="small"
          icon={<ArrowClockwiseRegular />}
          title="연결 상태 다시 확인"
          aria-label="연결 상태 다시 확인"
          disabled={!idle}
          onClick={() => controller.refresh()}
        />
      </div>
      <ul className="agent-cards" aria-label="에이전트">
        {!hasVault ? (
          <li className="agent-card">폴더를 열면 연결 상태를 확인합니다.</li>
        ) : (
          lines.map((line) => (
            <li key={line.kind} className="agent-card">
              <div className="agent-card-head">
                <span className="agent-name">{line.version ? `${line.name} ${line.version}` : line.name}</span>
                <span className={`settings-chip tone-${line.tone}`}>{line.summary}</span>
              </div>
              {line.executable ? (
                <>
                  <div className="agent-states">
                    <span>{`스킬 ${stateWord(line.skill)}`}</span>
                    <span>{`MCP ${stateWord(line.mcp)}`}</span>
                  </div>
                  <div className="agent-path">{line.executable}</div>
                </>
              ) : null}
              {line.error ? (
                <p role="alert" className="settings-alert">
                  {line.error}
                </p>
              ) : null}
            </li>
          ))
        )}
      </ul>
      {state.error ? (
        <p role="alert" className="settings-alert">
          {state.error}
        </p>
      ) : null}

      <div className="settings-actions">
        <Button appearance="primary" disabled={!idle} onClick={() => controller.connect()}>
          {busy ? "연결 중…" : "지금 연결"}
        </Button>
        <Button disabled={!idle} onClick={() => controller.disconnect()}>
          모두 끊기
        </Button>
      </div>
      <p className="settings-text">
        앱을 지우기 전에 모두 끊기를 누르면 에이전트에 남는 스킬과 MCP 등록을 정리합니다. 윈도우는 앱을 제거할 때 저절로
        정리합니다.
      </p>

      <h4>설정</h4>
      <Switch
        label="MCP 서버 사용"
        checked={mcpEnabled}
        disabled={!idle}
        onChange={(_event, data) => controller.setMcpEnabled(data.checked)}
      />
      <p className="settings-text">
        끄면 MCP 등록만 지우고 명령줄과 스킬은 남기며, 노트 접근을 잠시 끊거나 메모리를 아낄 때 씁니다.
      </p>

      {report?.connection ? <ManualSetup connection={report.connection} /> : null}

      <InboxField controller={controller} stored={state.inbox} />

      <Switch
        label="폴더를 열면 자동으로 연결"
        checked={state.autoConnect}
        onChange={(_event, data) => controller.setAutoConnect(data.checked)}
      />
      <p className="settings-text">
        폴더를 열 때마다 그 폴더로 연결하며, 이미 켜져 있는 에이전트에는 다음 세션부터 반영됩니다.
      </p>
    </section>
  );
}

function ManualSetup({ connection }: { connection: Connection }) {
  const [copied, setCopied] = useState<string | null>(null);
  const config = mcpConfigText(connection);
  const commands = setupCommands(connection);
  // Called straight from the click: the web view refuses the clipboard without a user gesture.
  const copy = async (label: "MCP 설정" | "명령", text: string) => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(copiedText(label, true));
    } catch {
      setCopied(copiedText(label, false));
    }
  };
  return (
    <details className="settings-collapsible manual-setup">
      <summary>다른 도구에 직접 등록</summary>
      <p className="settings-text">
        자동 등록이 없는 도구에는 아래 설정을 그 도구의 MCP 설정 파일에 붙여 넣고, 스킬은 마지막 명령으로 내려받습니다.
      </p>
      <pre className="settings-code" data-setup="mcp">
        {config}
      </pre>
      <Button size="small" onClick={() => void copy("MCP 설정", config)}>
        MCP 설정 복사
      </Button>
      <pre className="settings-code" data-setup="commands">
        {commands}
      </pre>
      <Button size="small" onClick={() => void copy("명령", commands)}>
        명령 복사
      </Button>
      {copied ? (
        <p className="settings-text" role="status">
          {copied}
        </p>
      ) : null}
    </details>
  );
}

function InboxField({ controller, stored }: { controller: AgentsController; stored: string }) {
  const [text, setText] = useState(stored);
  const [error, setError] = useState<string | null>(null);
  const apply = () => {
    const cleaned = cleanInbox(text);
    if (cleaned === stored) {
      setText(cleaned);
      setError(null);
      return;
    }
    const refusal = controller.setInbox(cleaned);
    setError(refusal);
    if (refusal === null) setText(cleaned);
  };
  return (
    <div className="settings-field inbox-field">
      <label htmlFor="agent-inbox">새 노트 폴더</label>
      <div className="settings-field-row">
        <Input
          id="agent-inbox"
          value={text}
          placeholder="보관함 최상위"
          aria-invalid={error !== null}
          onChange={(_event, data) => setText(data.value)}
          onBlur={apply}
          onKeyDown={(event) => {
            if (event.key === "Enter") apply();
            if (event.key === "Escape") {
              // The dialog closes on Escape too; here it only takes the edit back.
              event.stopPropagation();
              event.preventDefault();
              setText(stored);
              setError(null);
            }
          }}
        />
        <Button disabled={text.trim() === stored} onClick={apply}>
          적용
        </Button>
      </div>
      {error !== null ? (
        <p role="alert" className="settings-alert">
          {error}
        </p>
      ) : (
        <p className="settings-text">
          에이전트가 새 노트를 만드는 보관함 안의 폴더이며, 비워 두면 보관함 최상위에 만듭니다.
        </p>
      )}
    </div>
  );
}
