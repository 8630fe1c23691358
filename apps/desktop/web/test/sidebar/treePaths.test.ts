import { test } from "node:test";
import assert from "node:assert/strict";
import { adjacentNote, parentFolder, selectionAfterCollapse } from "../../src/sidebar/treePaths";

const note = (path: string) => ({ path, name: path.split("/").pop()!, directory: false });
const folder = (path: string) => ({ path, name: path.split("/").pop()!, directory: true });

test("the next and previous note step over folders and stop at the ends", () => {
  // The listing's own order, with folders between notes: the tree never re-sorts.
  const listing = [folder("a"), note("b.md"), folder("c"), folder("d"), note("e.md"), note("f.md"), folder("g")];
  const cases: Array<[string, 1 | -1, string | undefined]> = [
    ["b.md", 1, "e.md"],
    ["e.md", -1, "b.md"],
    ["e.md", 1, "f.md"],
    ["f.md", 1, undefined],
    ["b.md", -1, undefined],
    ["없음.md", 1, undefined],
  ];
  for (const [from, step, expected] of cases) assert.equal(adjacentNote(listing, from, step)?.path, expected, `${from} ${step}`);
  assert.equal(adjacentNote([note("only.md")], "only.md", 1), undefined);
});

test("folders of paths, and the selection that survives collapsing", () => {
  const parents: Array<[string, string]> = [
    ["a.md", ""],
    ["공부/a.md", "공부"],
    ["공부/깊은/a.md", "공부/깊은"],
  ];
  for (const [path, expected] of parents) assert.equal(parentFolder(path), expected, path);
  const kept: Array<[string, string]> = [
    ["", ""],
    ["공부", "공부"],
    ["공부/깊은", "공부"],
    ["공부/깊은/더 깊은", "공부"],
  ];
  for (const [selected, expected] of kept) assert.equal(selectionAfterCollapse(selected), expected, selected);
});
