// The update client: the three update commands of the desktop program.
import { call, callWithProgress } from "./commands";
import { insideShell } from "./bridge";

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
}

export interface DownloadProgress {
  done: number;
  total: number | null;
}

export const updateClient = {
  available: insideShell,
  check: (startup = false) => call<UpdateInfo | null>("update_check", { startup }),
  download: (onProgress: (progress: DownloadProgress) => void) =>
    callWithProgress<null, DownloadProgress>("update_download", {}, onProgress),
  install: () => call<null>("update_install"),
};
