// The start-up restore, asked for as soon as the page's script runs: the answer
// travels while React builds the first frame.
import { core, type VaultInfo } from "../api/commands";

let first: Promise<VaultInfo | null> | undefined;

export function restoreOnce(): Promise<VaultInfo | null> {
  if (!first) {
    first = core.restore();
    first.catch(() => {}); // awaited by the start-up road; this branch only keeps it from counting as unhandled
  }
  return first;
}
