// The automatic-saving preference as shell state: read at start, written on change, and read
// again when another page of the same storage changes it.
import { useCallback, useEffect, useState } from "react";
import { autoSaveKey, readAutoSave, writeAutoSave } from "../shell/preferences";

export function useAutoSave(): { enabled: boolean; onChange(on: boolean): void } {
  const [enabled, setEnabled] = useState(() => readAutoSave());
  useEffect(() => {
    const reread = (event: StorageEvent) => {
      if (event.key === null || event.key === autoSaveKey) setEnabled(readAutoSave());
    };
    window.addEventListener("storage", reread);
    return () => window.removeEventListener("storage", reread);
  }, []);
  const onChange = useCallback((on: boolean) => {
    writeAutoSave(on);
    setEnabled(on);
  }, []);
  return { enabled, onChange };
}
