// The draft's signature: a draft is written again only when one of these changed since the last write.
// The summary is the running summary's text, which the draft's summary is made of.
import type { LiveEntry, TranslationBlock } from "./session-model";

export function draftSignature(entries: LiveEntry[], blocks: TranslationBlock[], summary: string, chatMessages: number): string {
  return [
    entries.length,
    entries.at(-1)?.sourceText ?? "",
    blocks.length,
    blocks.at(-1)?.translatedText ?? "",
    summary,
    chatMessages,
  ].join("|");
}
