// The banner that names the agents a folder's automatic connection has just connected.
import { Button } from "@fluentui/react-components";
import { useAgentsState } from "./AgentsPage";
import type { AgentsController } from "./controller";

export function AgentNotice({ controller }: { controller: AgentsController }) {
  const { notice } = useAgentsState(controller);
  if (!notice) return null;
  return (
    <div className="editor-banner agent-banner" role="status">
      <span>{notice}</span>
      <Button size="small" appearance="subtle" onClick={() => controller.dismissNotice()}>
        닫기
      </Button>
    </div>
  );
}
