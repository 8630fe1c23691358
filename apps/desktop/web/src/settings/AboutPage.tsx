// The "정보" page: the application, its update section, the stored data of vanished folders,
// and the open-source notices gathered at build time.
import { Button } from "@fluentui/react-components";
import { credits, entries, featured, texts, type NoticeEntry } from "open-source-notices";
import type { ReactNode } from "react";
import { shell } from "../api/commands";
import { StorageSection, type StaleOperations } from "./StorageSection";

export const appVersion = "0.1.0";
const shownGroups = ["화면과 편집", "글꼴", "앱 셸"];

export function AboutPage({ update, stale }: { update?: ReactNode; stale?: StaleOperations }) {
  return (
    <section className="settings-section about-page" aria-label="Mindloft 정보">
      <div className="about-head">
        <AppIcon />
        <div>
          <h3>Mindloft</h3>
          <p className="settings-text">{`버전 ${appVersion}`}</p>
        </div>
      </div>
      {update}
      <p className="about-tagline">흩어진 생각을 나만의 지식으로.</p>
      <p className="settings-text">내 컴퓨터의 Markdown 파일로 생각을 기록하고 가꾸는 나만의 지식 공간입니다.</p>
      <p className="about-footer">
        <span>로컬 우선</span> · <span>Markdown</span>
      </p>
      {stale ? <StorageSection operations={stale} /> : null}
      <Notices />
    </section>
  );
}

function Notices() {
  return (
    <>
      <section className="settings-part notices" aria-label="사용한 오픈소스">
        <h4>사용한 오픈소스</h4>
        <p className="settings-text">{featured.join(" · ")}</p>
        <details className="settings-collapsible">
          <summary>오픈소스 라이선스 보기</summary>
          <p className="settings-text">
            화면과 편집, 글꼴, 앱 셸에 사용한 오픈소스입니다. 항목을 누르면 원문 고지가 열립니다.
          </p>
          {shownGroups.map((group) => (
            <div key={group} className="notice-group">
              <h5>{group}</h5>
              {entries
                .filter((entry) => entry.group === group)
                .map((entry) => (
                  <Notice
                    key={entry.id}
                    name={entry.name}
                    licence={entry.licence}
                    line={`${entry.package} ${entry.version} · ${entry.role}`}
                    url={entry.url}
                    text={licenceText(entry)}
                  />
                ))}
            </div>
          ))}
        </details>
      </section>
      <section className="settings-part notices" aria-label="참고한 프로젝트">
        <h4>참고한 프로젝트</h4>
        {credits.map((credit) => (
          <Notice
            key={credit.id}
            name={credit.name}
            licence={credit.licence}
            line={`${credit.holder} · ${credit.role}`}
            url={credit.url}
            text=""
          />
        ))}
      </section>
    </>
  );
}

function licenceText(entry: NoticeEntry): string {
  return texts[entry.shared ?? entry.id] ?? "";
}

function Notice({ name, licence, line, url, text }: { name: string; licence: string; line: string; url: string; text: string }) {
  return (
    <details className="notice" data-notice={name}>
      <summary>
        <span className="notice-name">{name}</span> <span className="notice-licence">{licence}</span>
      </summary>
      <p className="settings-text">{line}</p>
      {url ? (
        <Button appearance="transparent" size="small" className="notice-url" onClick={() => void shell.openUrl(url)}>
          {url}
        </Button>
      ) : null}
      {text ? <pre className="notice-text">{text}</pre> : null}
    </details>
  );
}

function AppIcon() {
  return (
    <svg className="about-icon" width="88" height="88" viewBox="0 0 88 88" role="img" aria-label="Mindloft 앱 아이콘">
      <rect x="4" y="4" width="80" height="80" rx="20" fill="#2b5fd9" />
      <path d="M22 62V28l22 18 22-18v34" fill="none" stroke="#fff" strokeWidth="7" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}
