// Records of the live transcript for the page tests.
import type { InterimLine, LiveEntry, TranslationBlock } from "./session-model";

export function entry(id: string, text: string, changes: Partial<LiveEntry> = {}): LiveEntry {
  return {
    id,
    timestamp: "2026-12-17T02:05:00.000Z",
    sourceText: text,
    rawText: text,
    audioSource: "microphone",
    translatedText: "",
    startedAt: Date.parse("2026-12-17T02:05:00.000Z") / 1000,
    generation: 1,
    speaker: null,
    language: "en",
    ...changes,
  };
}

export function block(id: string, kind: TranslationBlock["kind"], entryIds: string[], translatedText: string, changes: Partial<TranslationBlock> = {}): TranslationBlock {
  return { id, kind, entryIds, sourceText: "", translatedText, createdAt: "", pending: false, ...changes };
}

export function interim(id: string, text: string, changes: Partial<InterimLine> = {}): InterimLine {
  return { id, text, source: "system", startedAt: 0, ...changes };
}
