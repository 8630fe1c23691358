// Recovery's view of the open notes' sessions.
import type { SessionsController } from "../session/controller";
import { isDirty, newSession, type DocumentSession } from "../session/session";
import type { SessionsForRecovery } from "./recover";

function folderOf(path: string): string {
  const slash = path.lastIndexOf("/");
  return slash < 0 ? "" : path.slice(0, slash);
}

export function recoverySessions(controller: SessionsController): SessionsForRecovery {
  return {
    inputBusy: () => controller.state.composing || controller.saving,
    flush: async () => controller.flushEditor(),
    isDirty: (path) => {
      const session = controller.session(path);
      return session !== undefined && isDirty(session);
    },
    generationOf: (path) => controller.session(path)?.generation,
    imageStore: (path) => controller.imageStore(path),
    adoptSession: async (recovered, afterCheckpoint) => {
      const session: DocumentSession = {
        ...newSession(recovered.base, recovered.generation),
        draft: recovered.draft,
        mode: recovered.mode,
        blocked: recovered.blocked,
        error: recovered.error,
      };
      // The new record is written before the old one is discarded, so one of them always holds the text.
      await controller.checkpoint(session);
      if (!(await afterCheckpoint())) return false;
      await controller.adoptSession(session, { activate: true });
      controller.selectFolder(folderOf(recovered.path));
      return true;
    },
  };
}
