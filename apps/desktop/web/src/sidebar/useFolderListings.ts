// The listings of the expanded folders, loaded together whenever the vault, the expanded
// set or the refresh counter changes. A run's answers count only while it is the newest run.
import { useEffect, useRef, useState } from "react";
import { core, type VaultEntry } from "../api/commands";
import { errorText } from "../api/errors";

export type Listings = ReadonlyMap<string, readonly VaultEntry[]>;

const noListings: Listings = new Map();

export function useFolderListings(
  vaultId: string | null,
  expanded: ReadonlySet<string>,
  refreshCounter: number,
  onError: (text: string) => void,
): { listings: Listings; loading: boolean } {
  const [listings, setListings] = useState<Listings>(noListings);
  const [loading, setLoading] = useState(false);
  const newestRun = useRef(0);
  const reportError = useRef(onError);
  reportError.current = onError;

  useEffect(() => {
    if (!vaultId) return;
    const run = ++newestRun.current;
    const folders = [...expanded];
    setLoading(true);
    Promise.all(folders.map((folder) => core.list(vaultId, folder))).then(
      (answers) => {
        if (run !== newestRun.current) return;
        setListings(new Map(folders.map((folder, i) => [folder, answers[i]!])));
        setLoading(false);
      },
      (failure: unknown) => {
        if (run !== newestRun.current) return;
        // The tree keeps what it showed; nothing is retried until the next change.
        reportError.current(errorText(failure));
        setLoading(false);
      },
    );
  }, [vaultId, expanded, refreshCounter]);

  // Answers arriving after the sidebar is gone belong to no run.
  useEffect(() => () => void ++newestRun.current, []);

  return { listings, loading };
}
