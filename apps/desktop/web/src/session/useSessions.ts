import { useSyncExternalStore } from "react";
import type { SessionsController, SessionsState } from "./controller";

export function useSessionsState(controller: SessionsController): SessionsState {
  return useSyncExternalStore(controller.subscribe, () => controller.state);
}
