// The draft's signature: a draft is written again only when one of these changed since the last write.
import type { Note } from "../lib/note-record";
import type { LiveEntry, TranslationBlock } from "./session-model";

export function draftSignature(draft: Note, entries: LiveEntry[], blocks: TranslationBlock[], chatMessages: number): string {
  return [
    entries.length,
    entries.at(-1)?.sourceText ?? "",
    blocks.length,
    blocks.at(-1)?.translatedText ?? "",
    draft.summary,
    chatMessages,
  ].join("|");
}
