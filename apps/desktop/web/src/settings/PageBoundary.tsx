// One settings page that fails to render is replaced by an alert; the rest of the app stays.
import { Button } from "@fluentui/react-components";
import { Component, type ReactNode } from "react";

interface State {
  failed: boolean;
  attempt: number;
}

export class PageBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { failed: false, attempt: 0 };

  static getDerivedStateFromError(): Partial<State> {
    return { failed: true };
  }

  override render() {
    if (!this.state.failed) return <div key={this.state.attempt}>{this.props.children}</div>;
    return (
      <div className="settings-page-failed">
        <p role="alert" className="settings-alert">
          이 설정 화면을 표시하지 못했습니다.
        </p>
        <p className="settings-text">열어 둔 노트와 다른 설정 화면은 그대로입니다.</p>
        <Button onClick={() => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }))}>다시 시도</Button>
      </div>
    );
  }
}
