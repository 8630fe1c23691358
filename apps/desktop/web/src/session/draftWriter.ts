// Writes crash-recovery drafts: per draft one write at a time, and of the records
// that arrive meanwhile only the newest is written next.
import type { DraftRecord } from "./session";

export type StampedRecord = { draftId: string; sequence: number } & Omit<DraftRecord, "draftId">;

interface Slot {
  sequence: number;
  waiting: StampedRecord | null;
  loop: Promise<void> | null;
}

export class DraftWriter {
  private readonly slots = new Map<string, Slot>();

  constructor(private readonly send: (record: StampedRecord) => Promise<unknown>) {}

  /** Resolves when the draft's write loop has written everything that waited; fails with its first failure. */
  write(record: DraftRecord): Promise<void> {
    let slot = this.slots.get(record.draftId);
    if (!slot) {
      slot = { sequence: 0, waiting: null, loop: null };
      this.slots.set(record.draftId, slot);
    }
    slot.sequence += 1;
    // Keys in the order the desktop program writes them back.
    slot.waiting = {
      draftId: record.draftId,
      sequence: slot.sequence,
      base: record.base,
      content: record.content,
      mode: record.mode,
      assets: record.assets,
      pendingSave: record.pendingSave,
    };
    if (slot.loop) return slot.loop;
    slot.loop = this.drain(slot);
    return slot.loop;
  }

  /** Waits for every running loop; fails when one of them fails. */
  async flush(): Promise<void> {
    const loops = [...this.slots.values()].flatMap((slot) => (slot.loop ? [slot.loop] : []));
    const settled = await Promise.allSettled(loops);
    const failed = settled.find((s): s is PromiseRejectedResult => s.status === "rejected");
    if (failed) throw failed.reason;
  }

  private async drain(slot: Slot): Promise<void> {
    let failure: { reason: unknown } | null = null;
    try {
      while (slot.waiting) {
        const record = slot.waiting;
        slot.waiting = null;
        try {
          await this.send(record);
        } catch (reason) {
          failure ??= { reason };
        }
      }
    } finally {
      slot.loop = null;
    }
    if (failure) throw failure.reason;
  }
}
