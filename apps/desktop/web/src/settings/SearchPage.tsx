// The "검색" page: the keyword index, the embedding model and its index, the judge model and
// the external judge.
import { Button, ProgressBar, Radio, RadioGroup, Switch } from "@fluentui/react-components";
import { DeleteRegular } from "@fluentui/react-icons";
import { useEffect, useState } from "react";
import { core } from "../api/commands";
import { errorText, type ErrorRecord } from "../api/errors";
import { embeddingSummary, keywordSummary } from "../search/readiness";
import type { KeywordData, ModelStatus, SemanticData } from "./searchData";
import { downloadText, logTime, wholeMegabytes } from "./texts";

const grouping = new Intl.NumberFormat("ko-KR");

export function SearchPage({ keyword, semantic }: { keyword: KeywordData; semantic: SemanticData }) {
  return (
    <>
      <KeywordSection data={keyword} />
      <SemanticSection data={semantic} />
    </>
  );
}

function KeywordSection({ data }: { data: KeywordData }) {
  const summary = keywordSummary(data.overview, data.job, data.error);
  const status = !data.hasVault ? "폴더를 열어 주세요" : summary ? summary.chip : "상태 확인 중";
  const running = data.job !== null;
  const failed = data.error !== null;
  const rest = summary ? summary.skippedCount - summary.skipped.length : 0;
  return (
    <section className="settings-section keyword-section" aria-label="키워드 검색">
      <div className="settings-heading-row">
        <h3>키워드 검색</h3>
        <span className={`settings-chip tone-${summary?.tone ?? "idle"}`}>{status}</span>
      </div>
      <p className="settings-text">모델 설치 없이 제목·파일명·본문의 단어로 노트를 찾습니다.</p>
      <div className="settings-counts">
        <span>{`${summary?.indexed ?? "—"} / ${summary?.files ?? "—"}`}</span>
        <span>{`건너뜀: ${summary ? grouping.format(summary.skippedCount) : "—"}`}</span>
        {summary?.lastTime ? <span>{`마지막 색인: ${summary.lastTime}`}</span> : null}
      </div>
      {running ? (
        <div className="settings-progress">
          <ProgressBar aria-label="키워드 색인 진행률" value={summary?.progress ?? undefined} />
          <span>{summary?.percent ?? "확인 중"}</span>
        </div>
      ) : null}
      {failed ? (
        <p role="alert" className="settings-alert">
          {`${data.error} 편집과 저장은 그대로 됩니다.`}
        </p>
      ) : null}
      <div className="settings-actions">
        <Button
          disabled={!data.hasVault || running || data.embeddingRunning}
          onClick={() => (failed ? data.retry() : data.rebuild())}
        >
          {running ? "색인 중…" : failed ? "색인 재시도" : "색인 재실행"}
        </Button>
      </div>
      <ErrorLog records={data.errors} />
      {summary && summary.skippedCount > 0 ? (
        <details className="settings-collapsible skipped-files">
          <summary>{`건너뛴 파일 (${grouping.format(summary.skippedCount)})`}</summary>
          <ul>
            {summary.skipped.map((entry, index) => (
              <li key={index}>
                <span className="skipped-path">{entry.path}</span>
                <span className="skipped-reason">{entry.reason}</span>
              </li>
            ))}
          </ul>
          {rest > 0 ? <p className="settings-text">{`외 ${grouping.format(rest)}개`}</p> : null}
        </details>
      ) : null}
    </section>
  );
}

function SemanticSection({ data }: { data: SemanticData }) {
  const { model, index } = data;
  const summary = embeddingSummary({
    model,
    install: data.install,
    installError: data.installError,
    index,
    hasVault: data.hasVault,
    indexing: data.reconciling,
  });
  const installed = model?.installed === true;
  return (
    <section className="settings-section semantic-section" aria-label="의미 검색">
      <div className="settings-heading-row">
        <h3>의미 검색</h3>
        <span className={`settings-chip tone-${summary.tone}`}>
          {data.install ? downloadText(data.install) : summary.status}
        </span>
      </div>
      <p className="settings-text">검색어가 일치하지 않아도 뜻이 비슷한 노트를 찾습니다.</p>
      {model ? (
        <ModelRow
          status={model}
          label="의미 검색 모델"
          state={installed ? "설치됨" : ""}
          removeDisabled={index.running}
          onRemove={data.removeModel}
        />
      ) : null}
      {model && !installed ? (
        <>
          <Button appearance="primary" disabled={data.install !== null} onClick={data.installModel}>
            {data.install ? "모델 다운로드 중…" : `모델 설치 (${wholeMegabytes(model.downloadBytes)})`}
          </Button>
          <p className="settings-text">설치하지 않아도 키워드 검색은 사용할 수 있습니다.</p>
          {data.installError ? (
            <p role="alert" className="settings-alert">
              {data.installError}
            </p>
          ) : null}
        </>
      ) : null}
      {installed ? (
        <EmbeddingPart data={data} counts={summary.counts} progress={summary.progress} percent={summary.percent} lastTime={summary.lastTime} />
      ) : null}
      {data.judge ? <JudgePart data={data} judge={data.judge} /> : null}
    </section>
  );
}

function EmbeddingPart({
  data,
  counts,
  progress,
  percent,
  lastTime,
}: {
  data: SemanticData;
  counts: { done: string; total: string; remaining: string } | null;
  progress: number | null;
  percent: string | null;
  lastTime: string | null;
}) {
  const { index } = data;
  return (
    <div className="settings-part" role="group" aria-label="의미 검색 색인">
      <h4>임베딩 현황</h4>
      <div className="settings-counts">
        <span>{counts ? `${counts.done} / ${counts.total} 조각` : "—"}</span>
        <span>{`남음: ${counts ? counts.remaining : "—"}`}</span>
        {lastTime ? <span>{`마지막 임베딩: ${lastTime}`}</span> : null}
      </div>
      {index.running ? (
        <div className="settings-progress">
          <ProgressBar aria-label="의미 검색 임베딩 진행률" value={progress ?? undefined} />
          <span>{percent ?? "확인 중"}</span>
        </div>
      ) : null}
      {index.error || index.statusError ? (
        <p role="alert" className="settings-alert">
          {index.error ?? index.statusError}
        </p>
      ) : null}
      {index.notice ? <p className="settings-text">{index.notice}</p> : null}
      <div className="settings-actions">
        {index.running ? (
          <Button disabled={index.paused} onClick={data.pause}>
            {index.paused ? "중지 중…" : "일시 중지"}
          </Button>
        ) : null}
        <Button
          disabled={!data.hasVault || index.running || data.reconciling || index.checking}
          onClick={data.rerun}
        >
          {index.running ? "임베딩 중…" : index.paused ? "이어서 실행" : "임베딩 재실행"}
        </Button>
      </div>
      <ErrorLog records={data.errors} />
    </div>
  );
}

function JudgePart({ data, judge }: { data: SemanticData; judge: ModelStatus }) {
  const state = data.judgeInstall ? downloadText(data.judgeInstall) : judge.installed ? "설치됨" : "설치 안 됨";
  return (
    <div className="settings-part" role="group" aria-label="맥락 판단 모델">
      <h4>맥락 판단 모델</h4>
      <p className="settings-text">에이전트에게 정보를 제공할 때 사용자의 의도를 판단해 노트를 선별합니다.</p>
      <ModelRow status={judge} label="판단 모델" state={state} stateRole="status" onRemove={data.removeJudge} />
      {!judge.installed ? (
        <>
          <Button disabled={data.judgeInstall !== null} onClick={data.installJudge}>
            {data.judgeInstall ? "판단 모델 다운로드 중…" : `판단 모델 설치 (${wholeMegabytes(judge.downloadBytes)})`}
          </Button>
          <p className="settings-text">설치하지 않아도 맥락 묶음은 검색 순서대로 동작합니다.</p>
        </>
      ) : null}
      {data.judgeInstallError ? (
        <p role="alert" className="settings-alert">
          {data.judgeInstallError}
        </p>
      ) : null}
      <ExternalJudgePart judgeInstalled={judge.installed} />
    </div>
  );
}

function ModelRow({
  status,
  label,
  state,
  stateRole,
  removeDisabled = false,
  onRemove,
}: {
  status: ModelStatus;
  label: string;
  state: string;
  stateRole?: "status";
  removeDisabled?: boolean;
  onRemove?: () => Promise<unknown>;
}) {
  const [confirming, setConfirming] = useState(false);
  const [removing, setRemoving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const remove = async () => {
    if (!onRemove) return;
    setRemoving(true);
    setError(null);
    try {
      await onRemove();
      setConfirming(false);
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setRemoving(false);
    }
  };
  return (
    <div className="model-row">
      <div className="model-row-head">
        <span className="model-name">{`${status.name} · ${status.license}`}</span>
        <span className="model-state" role={stateRole}>
          {state}
        </span>
        {status.installed && onRemove && !confirming ? (
          <Button
            appearance="subtle"
            size="small"
            icon={<DeleteRegular />}
            title={`${label} 삭제`}
            aria-label={`${label} 삭제`}
            onClick={() => setConfirming(true)}
          />
        ) : null}
      </div>
      {confirming ? (
        <div className="model-confirm">
          <p className="settings-text">{`모델 파일(${wholeMegabytes(status.downloadBytes)})을 지울까요? 다시 쓰려면 새로 내려받아야 합니다.`}</p>
          <Button appearance="primary" disabled={removing || removeDisabled} onClick={() => void remove()}>
            {removing ? "지우는 중…" : "삭제"}
          </Button>
          <Button onClick={() => setConfirming(false)}>취소</Button>
        </div>
      ) : null}
      {error ? (
        <p role="alert" className="settings-alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

interface ExternalCheckStatus {
  enabled: boolean;
  model: string;
  hasKey: boolean;
  active: boolean;
  models: { id: string; label: string }[];
}

function ExternalJudgePart({ judgeInstalled }: { judgeInstalled: boolean }) {
  const [status, setStatus] = useState<ExternalCheckStatus | null>(null);
  const [key, setKey] = useState("");
  const [working, setWorking] = useState(false);
  const [line, setLine] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    core.externalCheckStatus().then(
      (answer) => live && setStatus(answer as ExternalCheckStatus),
      () => {}, // the part stays hidden when the status cannot be read
    );
    return () => {
      live = false;
    };
  }, []);
  if (!status) return null;

  const save = async (enabled: boolean, model: string, newKey?: string) => {
    setWorking(true);
    setError(null);
    setLine(null);
    try {
      const answer = (await core.saveExternalCheck(enabled, model, newKey)) as ExternalCheckStatus;
      setStatus(answer);
      if (newKey !== undefined) {
        setKey("");
        setLine(newKey === "" ? "API 키를 지웠습니다." : "API 키를 저장했습니다.");
      }
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setWorking(false);
    }
  };
  const verify = async () => {
    setWorking(true);
    setError(null);
    setLine(null);
    try {
      const trimmed = key.trim();
      await core.verifyExternalKey(trimmed === "" ? null : trimmed);
      setLine("OpenRouter가 이 키를 받았습니다.");
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setWorking(false);
    }
  };

  return (
    <div className="settings-part external-judge" role="group" aria-label="외부 LLM 확인">
      <div className="settings-heading-row">
        <h4>외부 LLM 확인</h4>
        <Switch
          aria-label="외부 LLM 확인"
          checked={status.enabled}
          disabled={working}
          onChange={(_event, data) => void save(data.checked, status.model)}
        />
      </div>
      <p className="settings-text">
        맥락 판단 모델이 판단하기 어려운 노트를 외부 LLM에게 한 번 더 묻습니다. OpenRouter 키를 입력하세요.
      </p>
      {status.enabled && !judgeInstalled ? (
        <p className="settings-text">맥락 판단 모델이 없으면 찾은 노트를 모두 외부 LLM에게 묻습니다.</p>
      ) : null}
      {status.enabled ? (
        <>
          <label htmlFor="external-key">OpenRouter API 키</label>
          <div className="settings-field-row">
            <input
              id="external-key"
              className="settings-input"
              type="password"
              autoComplete="off"
              value={key}
              disabled={working}
              placeholder={status.hasKey ? "저장됨 — 바꾸려면 새 키 입력" : "OpenRouter에서 복사한 키"}
              onChange={(event) => setKey(event.target.value)}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !working && key.trim() !== "") void save(true, status.model, key);
              }}
            />
            <Button appearance="primary" disabled={working || key.trim() === ""} onClick={() => void save(true, status.model, key)}>
              저장
            </Button>
            <Button disabled={working || (key.trim() === "" && !status.hasKey)} onClick={() => void verify()}>
              키 확인
            </Button>
          </div>
          {!status.hasKey ? <p className="settings-text">키를 저장해야 동작합니다.</p> : null}
          <RadioGroup
            aria-label="외부 확인 모델"
            value={status.model}
            disabled={working}
            onChange={(_event, data) => void save(status.enabled, data.value)}
          >
            {status.models.map((model) => (
              <Radio key={model.id} value={model.id} label={model.label} />
            ))}
          </RadioGroup>
          {status.hasKey ? (
            <Button
              appearance="subtle"
              className="danger"
              disabled={working}
              onClick={() => void save(status.enabled, status.model, "")}
            >
              키 지우기
            </Button>
          ) : null}
        </>
      ) : null}
      {line ? (
        <p className="settings-text" role="status">
          {line}
        </p>
      ) : null}
      {error ? (
        <p role="alert" className="settings-alert">
          {error}
        </p>
      ) : null}
    </div>
  );
}

export function ErrorLog({ records }: { records: readonly ErrorRecord[] }) {
  if (records.length === 0) return null;
  return (
    <details className="settings-collapsible error-log">
      <summary>{`오류 내역 (${records.length})`}</summary>
      <p className="settings-text">현재 폴더를 연 뒤 발생한 최근 오류 10건입니다.</p>
      <ol>
        {records.map((record, index) => (
          <li key={index}>
            <div className="error-log-head">{`${logTime(record.at)} · ${record.stage} · ${record.code}`}</div>
            <div className="error-log-message">{record.message}</div>
          </li>
        ))}
      </ol>
    </details>
  );
}
