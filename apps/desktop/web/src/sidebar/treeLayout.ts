// Heights and offsets of the tree's rows, computed from the listings alone: every row and
// every "empty" line has a fixed height, so a long listing can render only the rows in view.
import type { VaultEntry } from "../api/commands";
import type { Listings } from "./useFolderListings";

export const rowHeightPx = 28;
export const emptyLineHeightPx = 24;
/** A tree taller than this many rows renders only the rows near its visible part. */
export const windowedAboveRows = 200;
/** Rows kept rendered beyond each edge of the visible part. */
export const overscanPx = 20 * rowHeightPx;

export type GroupHeights = ReadonlyMap<string, number>;

/** The height under each expanded, listed folder (the root included). */
export function groupHeights(listings: Listings, expanded: ReadonlySet<string>): GroupHeights {
  const heights = new Map<string, number>();
  const measure = (folder: string): number => {
    const known = heights.get(folder);
    if (known !== undefined) return known;
    const listing = listings.get(folder)!;
    let height = listing.length === 0 ? emptyLineHeightPx : 0;
    for (const entry of listing) height += rowHeightPx + childHeight(entry);
    heights.set(folder, height);
    return height;
  };
  const childHeight = (entry: VaultEntry): number =>
    entry.directory && expanded.has(entry.path) && listings.has(entry.path) ? measure(entry.path) : 0;
  for (const folder of listings.keys()) if (expanded.has(folder)) measure(folder);
  return heights;
}

export function treeIsWindowed(heights: GroupHeights): boolean {
  return (heights.get("") ?? 0) > windowedAboveRows * rowHeightPx;
}

/** Offsets of a listing's entries from the listing's top; one more for the end. */
export function levelOffsets(listing: readonly VaultEntry[], heights: GroupHeights, expanded: ReadonlySet<string>): number[] {
  const offsets = new Array<number>(listing.length + 1);
  let at = 0;
  for (let i = 0; i < listing.length; i++) {
    offsets[i] = at;
    const entry = listing[i]!;
    at += rowHeightPx + (entry.directory && expanded.has(entry.path) ? (heights.get(entry.path) ?? 0) : 0);
  }
  offsets[listing.length] = at;
  return offsets;
}

/** The entries [first, end) of a level whose blocks meet the range [from, to), both relative to the level's top. */
export function visibleRange(offsets: readonly number[], from: number, to: number): [number, number] {
  const count = offsets.length - 1;
  // The last entry starting at or before `from`: its block may reach into the range.
  let low = 0;
  let high = count;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (offsets[mid + 1]! <= from) low = mid + 1;
    else high = mid;
  }
  let end = low;
  while (end < count && offsets[end]! < to) end++;
  return [low, end];
}

/** The top of a note's or folder's row below the tree's top, when every folder above it is expanded and listed. */
export function rowTop(path: string, listings: Listings, heights: GroupHeights, expanded: ReadonlySet<string>): number | undefined {
  let top = 0;
  let folder = "";
  for (;;) {
    const listing = listings.get(folder);
    if (!listing || !expanded.has(folder)) return undefined;
    const at = listing.findIndex((entry) => entry.path === path || (entry.directory && path.startsWith(entry.path + "/")));
    if (at < 0) return undefined;
    const entry = listing[at]!;
    top += levelOffsets(listing.slice(0, at), heights, expanded)[at]!;
    if (entry.path === path) return top;
    top += rowHeightPx;
    folder = entry.path;
  }
}
