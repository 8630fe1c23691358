// Appearance preferences kept in local storage; a missing or invalid value gives the default.

export type ThemeMode = "light" | "dark" | "system";
export type BodyFont = "gothic" | "serif";
export type FontProfile = "pretendard" | "system";

export interface Preferences {
  theme: ThemeMode;
  bodyFont: BodyFont;
  editorFontSize: number;
}

export const preferenceKeys = {
  theme: "mindloft.theme",
  bodyFont: "mindloft.body-font",
  editorFontSize: "mindloft.editor-font-size",
} as const;

/** Automatic saving: on exactly when the stored text is "true"; off by default. */
export const autoSaveKey = "mindloft.auto-save";

export function parseAutoSave(value: string | null): boolean {
  return value === "true";
}

export function readAutoSave(store: TextStore | undefined = safeLocalStorage()): boolean {
  return parseAutoSave(stored(store, autoSaveKey));
}

export function writeAutoSave(on: boolean, store: TextStore | undefined = safeLocalStorage()): void {
  writePreference(autoSaveKey, on ? "true" : "false", store);
}

export const defaultPreferences: Preferences = { theme: "light", bodyFont: "gothic", editorFontSize: 14 };

export interface TextStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function stored(store: TextStore | undefined, key: string): string | null {
  try {
    return store?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function parseTheme(value: string | null): ThemeMode {
  return value === "light" || value === "dark" || value === "system" ? value : defaultPreferences.theme;
}

export function parseBodyFont(value: string | null): BodyFont {
  return value === "gothic" || value === "serif" ? value : defaultPreferences.bodyFont;
}

export function parseEditorFontSize(value: string | null): number {
  if (value === null || !/^\d+$/.test(value.trim())) return defaultPreferences.editorFontSize;
  const size = Number(value.trim());
  return size >= 12 && size <= 20 ? size : defaultPreferences.editorFontSize;
}

export function readPreferences(store: TextStore | undefined = safeLocalStorage()): Preferences {
  return {
    theme: parseTheme(stored(store, preferenceKeys.theme)),
    bodyFont: parseBodyFont(stored(store, preferenceKeys.bodyFont)),
    editorFontSize: parseEditorFontSize(stored(store, preferenceKeys.editorFontSize)),
  };
}

/** One stored text, or null when it is missing or the storage cannot be read. */
export function readPreference(key: string, store: TextStore | undefined = safeLocalStorage()): string | null {
  return stored(store, key);
}

export function writePreference(key: string, value: string, store: TextStore | undefined = safeLocalStorage()): void {
  try {
    store?.setItem(key, value);
  } catch {
    // A full or refused storage keeps the preference for this run only.
  }
}

function safeLocalStorage(): TextStore | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function effectiveTheme(mode: ThemeMode, prefersDark: boolean): "light" | "dark" {
  return mode === "dark" || (mode === "system" && prefersDark) ? "dark" : "light";
}

/** The attributes through which the preferences reach the stylesheet. */
export function applyRootAttributes(
  root: HTMLElement,
  prefs: Preferences,
  prefersDark: boolean,
  profile: FontProfile,
): void {
  root.dataset.theme = effectiveTheme(prefs.theme, prefersDark);
  root.dataset.bodyFont = prefs.bodyFont;
  root.dataset.fontProfile = profile;
  root.style.setProperty("--editor-font-size", `${prefs.editorFontSize}px`);
}
