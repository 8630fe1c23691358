// What the settings dialog's search and model rows receive: the folder work's state and its actions.
import type { FolderWork } from "./folderWork";
import type { FolderWorkState } from "./useFolderWork";

export function searchSettings(work: FolderWork, state: FolderWorkState, hasVault: boolean) {
  const { index, embedding, models } = state;
  return {
    keyword: {
      hasVault,
      overview: index.overview,
      job: index.job?.progress ?? null,
      error: index.error,
      errors: index.errors,
      embeddingRunning: embedding.running,
      rebuild: () => work.reconcile(true),
      retry: () => work.reconcile(),
    },
    semantic: {
      hasVault,
      reconciling: index.job !== null,
      model: models.model.status,
      install: models.model.install,
      installError: models.model.installError,
      index: embedding,
      errors: embedding.errors,
      judge: models.judge.status,
      judgeInstall: models.judge.install,
      judgeInstallError: models.judge.installError,
      installModel: () => void work.installModel(),
      removeModel: () => work.removeModel(),
      /** Resumes when paused, else drops the stored vectors and starts afresh. */
      rerun: () => work.rerunEmbedding(),
      pause: () => work.pauseEmbedding(),
      installJudge: () => void work.installJudge(),
      removeJudge: () => work.removeJudge(),
    },
  };
}

export type SearchSettings = ReturnType<typeof searchSettings>;
