// Path arithmetic of the folder tree. Vault-relative paths use "/", the root is "".
import type { VaultEntry } from "../api/commands";

/** The folder that lists this entry. */
export function parentFolder(path: string): string {
  const cut = path.lastIndexOf("/");
  return cut < 0 ? "" : path.slice(0, cut);
}

/** The first segment of a folder path: the folder of the root's listing that holds it. */
export function topLevelFolder(path: string): string {
  const cut = path.indexOf("/");
  return cut < 0 ? path : path.slice(0, cut);
}

/**
 * The note after (step 1) or before (step -1) the given note in its folder's listing,
 * stepping over folders; none at either end or when the note is not listed.
 */
export function adjacentNote(listing: readonly VaultEntry[], path: string, step: 1 | -1): VaultEntry | undefined {
  const at = listing.findIndex((entry) => entry.path === path);
  if (at < 0) return undefined;
  for (let i = at + step; i >= 0 && i < listing.length; i += step) {
    if (!listing[i]!.directory) return listing[i];
  }
  return undefined;
}

/** The folder that stays selected once every folder but the root is collapsed. */
export function selectionAfterCollapse(selected: string): string {
  return topLevelFolder(selected);
}

/** Left padding of a row: entries of the root have depth 1. */
export function rowIndentPx(depth: number): number {
  return 8 + depth * 16;
}
