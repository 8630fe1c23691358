// Recovery without open note sessions: the recovered draft is stored under a new draft id
// (so the text is never lost) but no editor shows it.
import { core } from "../api/commands";
import { SessionImageStore } from "../editor/imageStore";
import type { RecoveredSession } from "./records";
import type { SessionsForRecovery } from "./recover";

export function standaloneSessions(): SessionsForRecovery {
  const stores = new Map<string, SessionImageStore>();
  return {
    inputBusy: () => false,
    flush: async () => true,
    isDirty: () => false,
    generationOf: () => undefined,
    imageStore: (path) => {
      let store = stores.get(path);
      if (!store) stores.set(path, (store = new SessionImageStore()));
      return store;
    },
    adoptSession: async (session: RecoveredSession, afterCheckpoint) => {
      await core.checkpoint({
        draftId: crypto.randomUUID(),
        sequence: 1,
        base: session.base,
        content: session.draft,
        mode: session.mode,
        assets: [],
        pendingSave: null,
      });
      return afterCheckpoint();
    },
  };
}
