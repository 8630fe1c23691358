// The sessions' own dialogs: new note, delete, reread and the unsaved-changes guard at close.
import { Button, Input } from "@fluentui/react-components";
import { useState } from "react";
import { AppDialog, DialogFact, DialogField, DialogText } from "../shell/AppDialog";
import type { SessionsController, SessionsState } from "./controller";

export const defaultNoteName = "새 메모.md";

export function SessionDialogs({ controller, state }: { controller: SessionsController; state: SessionsState }) {
  const anySaving = [...state.sessions.values()].some((s) => s.saving);
  return (
    <>
      {state.newNoteOpen && state.vault ? (
        <NewNoteDialog
          controller={controller}
          place={state.selectedFolder ? `${state.vault.name} / ${state.selectedFolder}` : state.vault.name}
          busy={state.busy}
          message={state.message}
        />
      ) : null}
      {state.deleteTarget ? (
        <AppDialog
          title="파일을 삭제할까요?"
          error={state.message}
          actions={
            <>
              <Button onClick={() => controller.cancelDelete()}>취소</Button>
              <Button appearance="primary" disabled={state.busy || anySaving} onClick={() => void controller.confirmDelete()}>
                삭제
              </Button>
            </>
          }
        >
          <DialogFact label="삭제할 파일">{state.deleteTarget.path}</DialogFact>
          <DialogText>
            {"삭제한 파일은 앱에서 되돌릴 수 없습니다." + (state.deleteTarget.dirty ? " 저장하지 않은 내용도 함께 사라집니다." : "")}
          </DialogText>
        </AppDialog>
      ) : null}
      {state.rereadOpen ? (
        <AppDialog
          title="디스크의 파일을 다시 읽을까요?"
          error={state.message}
          actions={
            <>
              <Button onClick={() => controller.cancelReread()}>취소</Button>
              <Button appearance="primary" onClick={() => controller.reread()}>
                다시 읽기
              </Button>
            </>
          }
        >
          <DialogText>
            지금 편집한 내용은 사라지고 디스크에 저장된 내용으로 바뀝니다. 필요한 내용은 먼저 복사해 두세요.
          </DialogText>
        </AppDialog>
      ) : null}
      {state.closeRequested ? (
        <AppDialog
          title="저장하지 않은 내용이 있습니다"
          error={state.message}
          actions={
            <>
              <Button disabled={anySaving || state.composing} onClick={() => void controller.closeWithoutSaving()}>
                저장 안 함
              </Button>
              <Button onClick={() => controller.cancelClose()}>취소</Button>
              <Button appearance="primary" disabled={state.composing} onClick={() => void controller.closeAfterSaving()}>
                저장
              </Button>
            </>
          }
        >
          <DialogText>닫기 전에 저장할까요? 저장하지 못한 파일이 있으면 창을 닫지 않습니다.</DialogText>
        </AppDialog>
      ) : null}
    </>
  );
}

function NewNoteDialog(props: {
  controller: SessionsController;
  place: string;
  busy: boolean;
  message: string;
}) {
  const { controller } = props;
  const [name, setName] = useState(defaultNoteName);
  return (
    <AppDialog
      title="새 메모"
      error={props.message}
      actions={
        <>
          <Button onClick={() => controller.closeNewNote()}>취소</Button>
          <Button appearance="primary" disabled={props.busy} onClick={() => void controller.create(name)}>
            만들기
          </Button>
        </>
      }
    >
      <DialogFact label="저장 위치">{props.place}</DialogFact>
      <DialogField label="파일 이름">
        <Input
          aria-label="새 파일 이름"
          value={name}
          onChange={(_event, data) => setName(data.value)}
          onFocus={(event) => {
            const input = event.currentTarget;
            const dot = input.value.lastIndexOf(".");
            input.setSelectionRange(0, dot > 0 ? dot : input.value.length);
          }}
          onKeyDown={(event) => {
            if (event.key !== "Enter" || event.nativeEvent.isComposing || event.keyCode === 229) return;
            event.preventDefault();
            void controller.create(name);
          }}
        />
      </DialogField>
    </AppDialog>
  );
}
