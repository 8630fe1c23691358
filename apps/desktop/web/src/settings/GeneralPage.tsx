// The "일반" page: appearance, automatic saving and, while something is unsettled, recovery.
import { Radio, RadioGroup, Slider, Switch } from "@fluentui/react-components";
import type { ReactNode } from "react";
import type { BodyFont, Preferences, ThemeMode } from "../shell/preferences";

export interface AppearanceProps {
  preferences: Preferences;
  onPreferencesChange(change: Partial<Preferences>): void;
}

export interface AutoSaveProps {
  enabled: boolean;
  onChange(on: boolean): void;
}

export function GeneralPage({
  preferences,
  onPreferencesChange,
  autoSave,
  recoveryActions,
}: AppearanceProps & { autoSave: AutoSaveProps; recoveryActions?: ReactNode }) {
  return (
    <section className="settings-section general-page" aria-label="일반">
      <div className="settings-field">
        <span id="settings-theme">테마</span>
        <RadioGroup
          layout="horizontal"
          aria-labelledby="settings-theme"
          value={preferences.theme}
          onChange={(_event, data) => onPreferencesChange({ theme: data.value as ThemeMode })}
        >
          <Radio value="light" label="라이트" />
          <Radio value="dark" label="다크" />
          <Radio value="system" label="시스템" />
        </RadioGroup>
      </div>
      <div className="settings-field">
        <span id="settings-font-size">본문 글자 크기</span>
        <span className="settings-value">{`${preferences.editorFontSize}px`}</span>
        <Slider
          aria-labelledby="settings-font-size"
          min={12}
          max={20}
          step={1}
          value={preferences.editorFontSize}
          onChange={(_event, data) => onPreferencesChange({ editorFontSize: data.value })}
        />
      </div>
      <div className="settings-field">
        <span id="settings-body-font">본문 글꼴</span>
        <RadioGroup
          layout="horizontal"
          aria-labelledby="settings-body-font"
          value={preferences.bodyFont}
          onChange={(_event, data) => onPreferencesChange({ bodyFont: data.value as BodyFont })}
        >
          <Radio value="gothic" label="고딕" />
          <Radio value="serif" label="명조" />
        </RadioGroup>
      </div>
      <div className="settings-field">
        <Switch label="자동 저장" checked={autoSave.enabled} onChange={(_event, data) => autoSave.onChange(data.checked)} />
        <p className="settings-text">이 옵션을 활성화하면 입력을 5초 멈추면 현재 파일에 자동 저장합니다.</p>
      </div>
      {recoveryActions ? (
        <div className="settings-field recovery-actions">
          <span>복구</span>
          {recoveryActions}
        </div>
      ) : null}
    </section>
  );
}
