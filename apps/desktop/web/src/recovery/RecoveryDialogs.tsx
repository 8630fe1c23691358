// The damaged-state dialog, the review of unfinished saves and the recovery of unsaved edits,
// and the buttons the settings dialog offers while any of them still has something to settle.
import { Button } from "@fluentui/react-components";
import type { StateHealth } from "../api/commands";
import { AppDialog, DialogText, type AppDialogProps } from "../shell/AppDialog";
import "./recovery.css";
import {
  currentPreview,
  currentStateText,
  currentUnreadable,
  draftPreviewChars,
  firstCharacters,
  pendingKindText,
  requestedPreview,
  type DraftRecord,
  type PendingSave,
} from "./records";
import type { Recovery } from "./useRecovery";

export interface RecoveryDialogsProps {
  recovery: Recovery;
  busy: boolean;
  message: string;
}

type DialogParts = Pick<AppDialogProps, "title" | "actions" | "error" | "children">;

/**
 * One dialog frame for the whole road: going from one recovery dialog to the next changes its
 * content instead of unmounting one modal while the next mounts, which can leave the new one
 * hidden from assistive technology by the old one's focus trap.
 */
export function RecoveryDialogs({ recovery, busy, message }: RecoveryDialogsProps) {
  let parts: DialogParts | null = null;
  if (recovery.dialog === "damaged" && recovery.health) parts = damagedState(recovery, recovery.health, busy);
  else if (recovery.dialog === "review") parts = review(recovery, busy);
  else if (recovery.dialog === "drafts") parts = drafts(recovery, busy, message);
  return parts ? <AppDialog {...parts} /> : null;
}

function damagedState(recovery: Recovery, health: StateHealth, busy: boolean): DialogParts {
  return {
    title: "앱 상태 파일 손상",
    actions: (
      <>
        <Button onClick={() => recovery.show(null)}>나중에</Button>
        {health.state === "damaged" ? (
          <Button appearance="primary" disabled={busy} onClick={() => void recovery.reset()}>
            손상본을 보관하고 새 상태로 시작
          </Button>
        ) : null}
      </>
    ),
    children: (
      <>
        <DialogText>
          이 폴더의 앱 상태 파일을 읽을 수 없습니다. 노트 파일은 그대로이고, 정할 때까지 이 폴더에서는 읽기와 저장을
          하지 않습니다.
        </DialogText>
        {health.message ? <pre className="recovery-text">{health.message}</pre> : null}
        {health.state === "unsupported" ? (
          <DialogText>새 버전의 앱이 만든 상태입니다. 앱을 업데이트하세요.</DialogText>
        ) : (
          <>
            <DialogText>손상된 파일을 보관하고 새 상태로 시작하면 다음은 되살릴 수 없습니다.</DialogText>
            <ul className="recovery-lost">
              {health.lostOnReset.map((text, i) => (
                <li key={i}>{text}</li>
              ))}
            </ul>
            {health.quarantined.length > 0 ? (
              <DialogText>{"이전에 보관한 손상본: " + health.quarantined.join(", ")}</DialogText>
            ) : null}
          </>
        )}
      </>
    ),
  };
}

function review(recovery: Recovery, busy: boolean): DialogParts {
  const saves = recovery.pendingSaves;
  return {
    title: "끝내지 못한 저장 확인",
    actions: <Button onClick={() => recovery.show(null)}>나중에</Button>,
    children: (
      <>
        <DialogText>
          {saves.length > 0
            ? "저장하던 중 앱이 멈췄고, 그 뒤 파일이 밖에서 바뀌었습니다. 어느 쪽을 남길지 정해 주세요. 남기지 않은 쪽은 미저장 기록으로 보관합니다. 정할 때까지 이 폴더의 노트는 열리지 않습니다."
            : "확인할 저장이 없습니다."}
        </DialogText>
        {saves.map((save) => (
          <PendingSaveBlock key={save.request} save={save} recovery={recovery} busy={busy} />
        ))}
      </>
    ),
  };
}

function PendingSaveBlock({ save, recovery, busy }: { save: PendingSave; recovery: Recovery; busy: boolean }) {
  const path = save.relativePath;
  return (
    <section className="recovery-item">
      <p className="recovery-name">{`${path} · ${pendingKindText(save.kind)} · ${currentStateText(save)}`}</p>
      <p className="app-dialog-label">요청했던 내용</p>
      <pre className="recovery-text">{requestedPreview(save)}</pre>
      <p className="app-dialog-label">지금 파일</p>
      <pre className="recovery-text">{currentPreview(save)}</pre>
      <div className="recovery-buttons">
        <Button aria-label={`${path} 지금 파일 유지`} disabled={busy} onClick={() => void recovery.resolve(save, "keep-current")}>
          지금 파일 유지
        </Button>
        <Button
          appearance="primary"
          aria-label={`${path} 요청했던 내용 적용`}
          disabled={busy || currentUnreadable(save)}
          onClick={() => void recovery.resolve(save, "apply-requested")}
        >
          {save.kind === "delete" ? "요청대로 삭제" : "요청했던 내용으로 저장"}
        </Button>
      </div>
    </section>
  );
}

function drafts(recovery: Recovery, busy: boolean, message: string): DialogParts {
  const records = recovery.drafts;
  return {
    title: "미저장 편집 내용 복구",
    error: message,
    actions: (
      <Button disabled={busy} onClick={() => recovery.show(null)}>
        나중에
      </Button>
    ),
    children: (
      <>
        <DialogText>
          {records.length > 0
            ? "지난 실행에서 저장하지 못한 내용입니다. 복구해서 확인한 뒤 저장하세요. 버려도 원본 파일은 그대로입니다."
            : "남은 복구 기록이 없습니다."}
        </DialogText>
        {records.map((record) => (
          <DraftBlock key={record.draftId} record={record} recovery={recovery} busy={busy} />
        ))}
      </>
    ),
  };
}

function DraftBlock({ record, recovery, busy }: { record: DraftRecord; recovery: Recovery; busy: boolean }) {
  const path = record.base.relativePath;
  return (
    <section className="recovery-item">
      <p className="recovery-name">{path}</p>
      <pre className="recovery-text">{firstCharacters(record.content, draftPreviewChars)}</pre>
      <div className="recovery-buttons">
        <Button
          appearance="subtle"
          aria-label={`${path} 복구 기록 버리기`}
          disabled={busy}
          onClick={() => void recovery.discard(record)}
        >
          버리기
        </Button>
        <Button aria-label={`${path} 편집 내용 복구`} disabled={busy} onClick={() => void recovery.recover(record)}>
          복구
        </Button>
      </div>
    </section>
  );
}

export interface RecoveryActionsProps {
  recovery: Recovery;
  message: string;
  /** Closes the settings dialog before a recovery dialog opens over the page. */
  closeSettings: () => void;
}

/** Something is left for the recovery dialogs to settle. */
export function recoveryUnsettled({ health, pendingSaves, drafts }: Recovery): boolean {
  return health !== null || pendingSaves.length > 0 || drafts.length > 0;
}

/** The settings page's way back into the recovery dialogs; renders nothing once all is settled. */
export function RecoveryActions({ recovery, message, closeSettings }: RecoveryActionsProps) {
  const { health, pendingSaves, drafts } = recovery;
  if (!recoveryUnsettled(recovery)) return null;
  const open = (dialog: "damaged" | "review" | "drafts") => {
    closeSettings();
    recovery.show(dialog);
  };
  return (
    <div className="recovery-action-buttons">
      {health ? (
        <Button appearance="primary" onClick={() => open("damaged")}>
          상태 파일 손상 · 확인
        </Button>
      ) : null}
      {pendingSaves.length > 0 ? (
        <Button appearance="primary" onClick={() => open("review")}>
          {`끝내지 못한 저장 ${pendingSaves.length}건 확인`}
        </Button>
      ) : null}
      {drafts.length > 0 ? <Button onClick={() => open("drafts")}>{`미저장 기록 ${drafts.length}개 확인`}</Button> : null}
      {message ? (
        <p role="alert" className="app-dialog-error">
          {message}
        </p>
      ) : null}
    </div>
  );
}
