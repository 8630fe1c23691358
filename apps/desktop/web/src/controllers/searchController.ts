// Search dispatch of the sidebar's search panel: the mode sent, numbered requests so that only
// the latest answer is shown, and running the last query again when the index changes.
import { errorText } from "../api/errors";
import type { SearchMode } from "../api/commands";
import { modeToSend, type InterfaceMode } from "../search/results";
import type { SearchResponse } from "../search/types";
import type { WorkClient } from "./client";
import { Store } from "./store";

export interface CurrentSearch {
  query: string;
  /** The mode actually sent. */
  mode: SearchMode;
  response: SearchResponse | null;
  error: string | null;
}

export interface SearchState {
  mode: InterfaceMode;
  search: CurrentSearch | null;
}

export interface SearchContext {
  vaultId(): string | null;
  modelInstalled(): boolean;
}

export class SearchController extends Store<SearchState> {
  private request = 0;
  private lastQuery: string | null = null;

  constructor(
    private readonly client: WorkClient,
    private readonly context: SearchContext,
  ) {
    super({ mode: "auto", search: null });
  }

  search(query: string, mode: InterfaceMode = this.current.mode): void {
    const vaultId = this.context.vaultId();
    if (!vaultId) return;
    const request = ++this.request;
    this.lastQuery = query;
    const sent = modeToSend(mode, this.context.modelInstalled());
    const previous = this.current.search;
    const same = previous !== null && previous.query === query && previous.mode === sent;
    this.set({ search: { query, mode: sent, response: same ? previous.response : null, error: null } });
    this.client.search(vaultId, query, sent).then(
      (response) => {
        if (request === this.request) this.set({ search: { query, mode: sent, response, error: null } });
      },
      (failure) => {
        if (request === this.request) this.set({ search: { query, mode: sent, response: null, error: errorText(failure) } });
      },
    );
  }

  changeMode(mode: InterfaceMode): void {
    this.set({ mode });
    this.rerun();
  }

  /** The last query again, with the chosen mode; nothing when no search was made. */
  rerun(): void {
    if (this.lastQuery !== null) this.search(this.lastQuery);
  }

  clear(): void {
    this.request++;
    this.lastQuery = null;
    this.set({ search: null });
  }
}
