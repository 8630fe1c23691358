// The update banner above the editor and the update section of the About page.
import { Button, ProgressBar } from "@fluentui/react-components";
import { useSyncExternalStore } from "react";
import { downloadPercent, type UpdateController } from "./controller";

export function useUpdateState(controller: UpdateController) {
  const phase = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.phase,
  );
  const notice = useSyncExternalStore(
    (listener) => controller.subscribe(listener),
    () => controller.notice,
  );
  return { phase, notice };
}

export function UpdateBanner({ controller, onOpenAbout }: { controller: UpdateController; onOpenAbout: () => void }) {
  const { notice } = useUpdateState(controller);
  if (!notice) return null;
  return (
    <div className="editor-banner update-banner">
      <span>{`신규 업데이트 버전(${notice.version})이 있습니다. 설정 → 정보에서 업데이트하세요.`}</span>
      <Button
        size="small"
        appearance="subtle"
        onClick={() => {
          controller.dismissNotice();
          onOpenAbout();
        }}
      >
        정보 열기
      </Button>
      <Button size="small" appearance="subtle" onClick={() => controller.dismissNotice()}>
        닫기
      </Button>
    </div>
  );
}

export function UpdateSection({ controller }: { controller: UpdateController }) {
  const { phase } = useUpdateState(controller);
  if (!controller.available) return null;
  return (
    <section aria-label="업데이트" className="update-section">
      {phase.kind === "idle" || phase.kind === "checking" || phase.kind === "latest" ? (
        <>
          <Button disabled={phase.kind === "checking"} onClick={() => void controller.check()}>
            {phase.kind === "checking" ? "확인하는 중…" : phase.kind === "latest" ? "다시 확인" : "업데이트 확인"}
          </Button>
          <p className="update-status">{phase.kind === "latest" ? "지금 쓰는 버전이 최신입니다." : ""}</p>
        </>
      ) : null}
      {phase.kind === "found" ? (
        <>
          <p className="update-status">{`새 버전이 나왔습니다: ${phase.info.version}`}</p>
          {phase.info.notes ? <p className="update-notes">{phase.info.notes}</p> : null}
          <Button appearance="primary" onClick={() => void controller.install(phase.info)}>
            설치하고 다시 시작
          </Button>
          <p className="update-hint">설치 전에 열린 노트를 모두 저장합니다.</p>
        </>
      ) : null}
      {phase.kind === "downloading" || phase.kind === "installing" ? (
        <UpdateProgress
          installing={phase.kind === "installing"}
          percent={phase.kind === "downloading" ? downloadPercent(phase.progress) : null}
        />
      ) : null}
      {phase.kind === "failed" ? (
        <>
          <p role="alert" className="update-error">
            {phase.message}
          </p>
          <Button onClick={() => void (phase.info ? controller.install(phase.info) : controller.check())}>다시 시도</Button>
        </>
      ) : null}
    </section>
  );
}

function UpdateProgress({ installing, percent }: { installing: boolean; percent: number | null }) {
  const label = installing ? "업데이트 설치 중" : "업데이트 받는 중";
  const status = installing
    ? "설치하는 중… 끝나면 앱이 다시 시작됩니다."
    : percent !== null
      ? `받는 중 ${percent}%`
      : "받는 중…";
  return (
    <>
      <ProgressBar aria-label={label} value={percent !== null ? percent / 100 : undefined} />
      <p className="update-status">{status}</p>
    </>
  );
}
