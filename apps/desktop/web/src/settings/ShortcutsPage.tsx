// The "단축키" page: every shortcut, shown with the keys of the chosen platform.
import { Radio, RadioGroup } from "@fluentui/react-components";
import { useState } from "react";
import { modifierLine, presetPlatform, rowKeys, shortcutGroups, type KeyPlatform } from "./shortcutTable";

export function ShortcutsPage({ macos }: { macos: boolean }) {
  const [platform, setPlatform] = useState<KeyPlatform>(presetPlatform(macos));
  return (
    <section className="settings-section shortcuts-page" aria-label="단축키 목록">
      <div className="settings-heading-row">
        <h3>단축키</h3>
        <RadioGroup
          layout="horizontal"
          aria-label="단축키 운영체제"
          value={platform}
          onChange={(_event, data) => setPlatform(data.value as KeyPlatform)}
        >
          <Radio value="macos" label="macOS" />
          <Radio value="windows" label="Windows" />
        </RadioGroup>
      </div>
      <p className="settings-text">{modifierLine(platform)}</p>
      {shortcutGroups.map((group) => (
        <div key={group.heading} className="shortcut-group">
          <h4>{group.heading}</h4>
          <dl>
            {group.rows.map((row) => (
              <div key={row.label} className="shortcut-row">
                <dt>{row.label}</dt>
                <dd>
                  {rowKeys(row, platform).map((keys) => (
                    <kbd key={keys}>{keys}</kbd>
                  ))}
                </dd>
              </div>
            ))}
          </dl>
        </div>
      ))}
    </section>
  );
}
