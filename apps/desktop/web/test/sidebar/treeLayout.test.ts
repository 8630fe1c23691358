import { test } from "node:test";
import assert from "node:assert/strict";
import {
  emptyLineHeightPx as E,
  groupHeights,
  levelOffsets,
  rowHeightPx as R,
  rowTop,
  treeIsWindowed,
  visibleRange,
} from "../../src/sidebar/treeLayout";

const note = (path: string) => ({ path, name: path.split("/").pop()!, directory: false });
const folder = (path: string) => ({ path, name: path.split("/").pop()!, directory: true });

// Root: a (expanded: b (expanded, empty), c.md), d (expanded, not listed yet), e (collapsed but listed), f.md
const listings = new Map([
  ["", [folder("a"), folder("d"), folder("e"), note("f.md")]],
  ["a", [folder("a/b"), note("a/c.md")]],
  ["a/b", []],
  ["e", [note("e/x.md")]],
]);
const expanded = new Set(["", "a", "a/b", "d"]);

test("heights and offsets follow expansion, empty folders and listings not yet arrived", () => {
  const heights = groupHeights(listings, expanded);
  assert.equal(heights.get("a/b"), E);
  assert.equal(heights.get("a"), R + E + R);
  assert.equal(heights.get(""), 4 * R + heights.get("a")!);
  assert.equal(heights.has("e"), false, "a collapsed folder adds nothing");
  assert.deepEqual(levelOffsets(listings.get("")!, heights, expanded), [0, R + heights.get("a")!, 2 * R + heights.get("a")!, 3 * R + heights.get("a")!, heights.get("")!]);

  const tops: Array<[string, number | undefined]> = [
    ["a", 0],
    ["a/b", R],
    ["a/c.md", 2 * R + E],
    ["d", 3 * R + E],
    ["f.md", 5 * R + E],
    ["e/x.md", undefined],
    ["없음.md", undefined],
  ];
  for (const [path, top] of tops) assert.equal(rowTop(path, listings, heights, expanded), top, path);
});

test("the visible range takes every block that meets it", () => {
  const offsets = [0, 28, 56, 200, 228]; // the third entry carries a sub-tree
  const cases: Array<[number, number, [number, number]]> = [
    [-100, 0, [0, 0]],
    [0, 28, [0, 1]],
    [27, 29, [0, 2]],
    [100, 150, [2, 3]],
    [150, 210, [2, 4]],
    [-50, 1000, [0, 4]],
    [500, 600, [4, 4]],
  ];
  for (const [from, to, range] of cases) assert.deepEqual(visibleRange(offsets, from, to), range, `${from}..${to}`);
});

test("a tree is windowed by its whole height, not by its longest listing", () => {
  // Three expanded folders of 70 notes each: no listing is long, the tree is.
  const many = new Map<string, ReturnType<typeof note>[]>([["", ["a", "b", "c"].map(folder)]]);
  for (const name of ["a", "b", "c"]) many.set(name, Array.from({ length: 70 }, (_, i) => note(`${name}/${i}.md`)));
  assert.equal(treeIsWindowed(groupHeights(many, new Set(["", "a", "b", "c"]))), true);
  assert.equal(treeIsWindowed(groupHeights(many, new Set(["", "a", "b"]))), false);
  assert.equal(treeIsWindowed(new Map()), false);
});
