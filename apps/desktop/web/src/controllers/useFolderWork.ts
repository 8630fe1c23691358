// React's view of the folder work. Progress arrives many times a second, so each view reads
// only what it shows and re-renders only when that changes.
import { useSyncExternalStore } from "react";
import type { FolderWork } from "./folderWork";
import type { Store } from "./store";

const ignore = () => () => {};

/** A value picked from a store; it must keep its identity while unchanged (a field or a primitive). */
export function useSelect<S extends object, T>(store: Store<S>, pick: (state: S) => T, live = true): T {
  return useSyncExternalStore(live ? store.subscribe : ignore, () => pick(store.state));
}

export function useFolderWork(work: FolderWork, live = true) {
  return {
    index: useSelect(work.index, (s) => s, live),
    embedding: useSelect(work.embedding, (s) => s, live),
    models: useSelect(work.models, (s) => s, live),
    search: useSelect(work.search, (s) => s, live),
  };
}

export type FolderWorkState = ReturnType<typeof useFolderWork>;
