// Reading and writing speed of the Markdown round trip on generated Korean notes.
import { performance } from "node:perf_hooks";
import { readMarkdown } from "../src/markdown/reader";
import { writeMarkdown } from "../src/markdown/writer";
import { koreanNote } from "./koreanNotes";

const MIB = 1024 * 1024;

function median(samples: number[]): number {
  const sorted = [...samples].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)]!;
}

function time(runs: number, work: () => void): number {
  work(); // warm the reader and the caches once
  const samples: number[] = [];
  for (let i = 0; i < runs; i++) {
    const start = performance.now();
    work();
    samples.push(performance.now() - start);
  }
  return median(samples);
}

function report(label: string, milliseconds: number, goal: number): void {
  const verdict = milliseconds <= goal ? "ok" : "over the goal";
  console.log(`${label.padEnd(14)} ${milliseconds.toFixed(1).padStart(8)} ms   goal <= ${goal} ms   ${verdict}`);
}

const small = koreanNote(1 * MIB);
const large = koreanNote(4.9 * MIB);
const smallDoc = readMarkdown(small);
report("read 1 MiB", time(7, () => readMarkdown(small)), 400);
report("read 4.9 MiB", time(3, () => readMarkdown(large)), 2500);
report("write 1 MiB", time(7, () => writeMarkdown(smallDoc)), 150);
console.log(`(notes of ${(Buffer.byteLength(small) / MIB).toFixed(2)} MiB and ${(Buffer.byteLength(large) / MIB).toFixed(2)} MiB)`);
