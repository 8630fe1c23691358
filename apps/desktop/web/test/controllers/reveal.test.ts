import { test } from "node:test";
import assert from "node:assert/strict";
import { RevealController, type NoteOpener, type RevealEditor } from "../../src/controllers/reveal";

function fixture(active: string | null, kind: "rich" | "source" = "rich") {
  let now = 0;
  const seen: string[] = [];
  const editor: RevealEditor =
    kind === "rich" ? { reveal: (text) => seen.push(`find ${text}`) } : { jumpToLine: (line) => seen.push(`line ${line}`) };
  let finishLoad = () => {};
  const opener: NoteOpener = {
    openNote: (path) =>
      path === active
        ? Promise.resolve()
        : new Promise<void>((done) => {
            finishLoad = () => {
              done();
              // The sessions switch the active note as the load's answer takes effect.
              queueMicrotask(() => (active = path));
            };
          }),
    activePath: () => active,
    editor: () => editor,
  };
  const reveal = new RevealController(() => now);
  return {
    reveal,
    opener,
    seen,
    finishLoad: () => finishLoad(),
    advance: (ms: number) => (now += ms),
    active: () => active,
  };
}

const row = (path: string) => ({ path, reveal: { line: 40, text: "형태소" } });

test("a result in the active note is revealed at once: find panel in the rich editor, the line in the source one", async () => {
  const rich = fixture("a.md");
  await rich.reveal.open(row("a.md"), rich.opener);
  assert.deepEqual(rich.seen, ["find 형태소"]);
  rich.reveal.apply("a.md", rich.opener.editor());
  assert.deepEqual(rich.seen, ["find 형태소"], "used once");

  const source = fixture("a.md", "source");
  await source.reveal.open(row("a.md"), source.opener);
  assert.deepEqual(source.seen, ["line 40"]);
});

test("another note's reveal waits for its load, and is dropped when the load took over five seconds", async () => {
  const quick = fixture("b.md");
  const opening = quick.reveal.open(row("a.md"), quick.opener);
  quick.advance(1_200);
  quick.finishLoad();
  await opening;
  assert.deepEqual(quick.seen, [], "judged against the note active before the load");
  await Promise.resolve();
  quick.reveal.apply(quick.active(), quick.opener.editor());
  assert.deepEqual(quick.seen, ["find 형태소"]);

  const slow = fixture("b.md");
  const late = slow.reveal.open(row("a.md"), slow.opener);
  slow.advance(5_001);
  slow.finishLoad();
  await late;
  await Promise.resolve();
  slow.reveal.apply(slow.active(), slow.opener.editor());
  assert.deepEqual(slow.seen, []);
});

test("a result without evidence or without text finds nothing", async () => {
  const f = fixture("a.md");
  await f.reveal.open({ path: "a.md", reveal: null }, f.opener);
  await f.reveal.open({ path: "a.md", reveal: { line: 3, text: null } }, f.opener);
  assert.deepEqual(f.seen, []);
});
