// Which translation block stands under an entry of the live transcript.
import type { TranslationBlock } from "./session-model";

const lastOf = (ids: readonly string[]): string | undefined => ids[ids.length - 1];

/**
 * The block shown under the entry: a finished paragraph translation under its last entry; while
 * that paragraph is still pending (or there is none), the live translation that ends with the
 * entry, else the pending paragraph under its last entry.
 */
export function translationForEntry(blocks: readonly TranslationBlock[], entryId: string): TranslationBlock | undefined {
  const paragraph = blocks.find((b) => b.kind !== "live" && !b.failed && b.entryIds.includes(entryId));
  if (paragraph && !paragraph.pending) return lastOf(paragraph.entryIds) === entryId ? paragraph : undefined;
  const live = blocks.find((b) => b.kind === "live" && lastOf(b.entryIds) === entryId);
  if (live) return live;
  return paragraph && lastOf(paragraph.entryIds) === entryId ? paragraph : undefined;
}

/** The translations of the transcript, looked up by entry id and, for live blocks, by block id. */
export interface TranslationIndex {
  /** `translationForEntry` of every entry that has a block. */
  byEntry: ReadonlyMap<string, TranslationBlock>;
  /** The live blocks by their own id (an interim line shows the live block of its id). */
  liveById: ReadonlyMap<string, TranslationBlock>;
}

/**
 * `translationForEntry` for all entries at once, in one pass over the blocks: a long meeting's
 * transcript would otherwise scan every block for every card.
 */
export function translationIndex(blocks: readonly TranslationBlock[]): TranslationIndex {
  const paragraphOf = new Map<string, TranslationBlock>();
  const liveByLast = new Map<string, TranslationBlock>();
  const liveById = new Map<string, TranslationBlock>();
  for (const b of blocks) {
    if (b.kind === "live") {
      const last = lastOf(b.entryIds);
      if (last !== undefined && !liveByLast.has(last)) liveByLast.set(last, b);
      if (!liveById.has(b.id)) liveById.set(b.id, b);
    } else if (!b.failed) {
      for (const id of b.entryIds) if (!paragraphOf.has(id)) paragraphOf.set(id, b);
    }
  }
  const byEntry = new Map<string, TranslationBlock>();
  for (const [id, paragraph] of paragraphOf) {
    const isLast = lastOf(paragraph.entryIds) === id;
    if (!paragraph.pending) {
      if (isLast) byEntry.set(id, paragraph);
      continue;
    }
    const shown = liveByLast.get(id) ?? (isLast ? paragraph : undefined);
    if (shown) byEntry.set(id, shown);
  }
  for (const [id, live] of liveByLast) if (!paragraphOf.has(id)) byEntry.set(id, live);
  return { byEntry, liveById };
}
