// The page's entry: fonts and styles, the appearance preferences, then the shell, once.
import "./style/fonts.css";
import "./style/app.css";
import { FluentProvider, webDarkTheme, webLightTheme, type Theme } from "@fluentui/react-components";
import { useCallback, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import { checkFonts } from "./shell/fonts";
import {
  applyRootAttributes,
  effectiveTheme,
  preferenceKeys,
  readPreferences,
  writePreference,
  type FontProfile,
  type Preferences,
} from "./shell/preferences";
import { Shell } from "./shell/Shell";
import { restoreOnce } from "./shell/startup";

void restoreOnce();

const darkQuery = window.matchMedia("(prefers-color-scheme: dark)");

function withFont(theme: Theme): Theme {
  return { ...theme, fontFamilyBase: "var(--font-ui)" };
}

function Root() {
  const [prefersDark, setPrefersDark] = useState(darkQuery.matches);
  const [profile, setProfile] = useState<FontProfile>("pretendard");
  const [prefs, setPrefs] = useState(readPreferences);

  useEffect(() => {
    const follow = (event: MediaQueryListEvent) => setPrefersDark(event.matches);
    darkQuery.addEventListener("change", follow);
    const reread = (event: StorageEvent) => {
      if (event.key === null || event.key.startsWith("mindloft.")) setPrefs(readPreferences());
    };
    window.addEventListener("storage", reread);
    void checkFonts().then(setProfile);
    return () => {
      darkQuery.removeEventListener("change", follow);
      window.removeEventListener("storage", reread);
    };
  }, []);

  useEffect(() => applyRootAttributes(document.documentElement, prefs, prefersDark, profile), [prefs, prefersDark, profile]);

  const change = useCallback((next: Partial<Preferences>) => {
    for (const [name, value] of Object.entries(next)) {
      writePreference(preferenceKeys[name as keyof Preferences], String(value));
    }
    setPrefs((now) => ({ ...now, ...next }));
  }, []);

  const theme = effectiveTheme(prefs.theme, prefersDark) === "dark" ? webDarkTheme : webLightTheme;
  return (
    <FluentProvider theme={withFont(theme)} className="fluent-root">
      <Shell fontProfile={profile} preferences={prefs} onPreferencesChange={change} />
    </FluentProvider>
  );
}

const container = document.getElementById("root");
if (container) {
  createRoot(container).render(<Root />);
}
