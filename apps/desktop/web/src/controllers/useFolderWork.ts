// React's view of the folder work: each controller's state, re-rendered on change.
import { useSyncExternalStore } from "react";
import type { FolderWork } from "./folderWork";
import type { Store } from "./store";

function useStore<S extends object>(store: Store<S>): S {
  return useSyncExternalStore(store.subscribe, () => store.state);
}

export function useFolderWork(work: FolderWork) {
  return {
    index: useStore(work.index),
    embedding: useStore(work.embedding),
    models: useStore(work.models),
    search: useStore(work.search),
  };
}

export type FolderWorkState = ReturnType<typeof useFolderWork>;
