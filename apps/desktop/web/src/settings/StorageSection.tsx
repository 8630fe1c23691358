// "저장 공간": the stored records of folders that vanished or were replaced, and removing them.
import { Button } from "@fluentui/react-components";
import { useEffect, useState } from "react";
import { errorText } from "../api/errors";
import { staleLine, staleSummary, withoutRemoved, type StaleVault } from "./texts";

export interface StaleOperations {
  list(): Promise<StaleVault[]>;
  remove(vaultIds: string[]): Promise<{ vaultId: string }[]>;
}

export function StorageSection({ operations }: { operations: StaleOperations }) {
  const [records, setRecords] = useState<StaleVault[] | null>(null);
  const [removing, setRemoving] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Loaded each time the page is shown; the section stays hidden until then, and when loading fails.
  useEffect(() => {
    let live = true;
    operations.list().then(
      (list) => live && setRecords(Array.isArray(list) ? list : []),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [operations]);
  if (!records) return null;

  const remove = async () => {
    setRemoving(true);
    setError(null);
    try {
      const removed = await operations.remove(records.map((record) => record.vaultId));
      setRecords((now) => withoutRemoved(now ?? [], removed));
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRemoving(false);
    }
  };
  const now = Date.now();
  return (
    <section className="settings-part storage-section" aria-label="저장 공간">
      <h4>저장 공간</h4>
      <div className="storage-row">
        <span>없어진 폴더의 기록</span>
        <span className="storage-status">{staleSummary(records)}</span>
        {records.length > 0 ? (
          <Button size="small" disabled={removing} onClick={() => void remove()}>
            {removing ? "지우는 중…" : "지우기"}
          </Button>
        ) : null}
      </div>
      {error ? (
        <p role="alert" className="settings-alert">
          {error}
        </p>
      ) : null}
      {records.length > 0 ? (
        <ul className="stale-list">
          {records.map((record) => (
            <li key={record.vaultId}>
              <div className="stale-root">{record.root}</div>
              <div className="stale-line">{staleLine(record, now)}</div>
            </li>
          ))}
        </ul>
      ) : null}
      <p className="settings-text">
        열었던 폴더마다 문서 ID·저장 기록·검색 색인을 이 컴퓨터에 둡니다. 폴더가 없어지거나 다른 폴더로 바뀌면 그 기록은
        쓰이지 않습니다. 색인은 한 달 뒤 저절로 지워지고, 나머지는 여기서 지웁니다. 노트 파일은 건드리지 않습니다.
      </p>
    </section>
  );
}
