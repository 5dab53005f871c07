// A session model and transcript records for the interpreter page's tests: plain values, actions
// recorded by Vitest.
import { vi } from "vitest";
import type { InterimLine, LiveEntry, SessionPageModel, TranslationBlock } from "../session";

export function testModel(changes: Partial<SessionPageModel> = {}): SessionPageModel {
  const done = () => vi.fn(async () => undefined);
  return {
    status: "",
    startError: "",
    ready: true,
    busy: false,
    capturing: false,
    meetingActive: false,
    paused: false,
    diarizationReady: false,
    diarizationStatus: "",
    vietnameseASRStatus: "",
    translationStatus: "",
    sourceLanguage: "auto",
    setSourceLanguage: vi.fn(),
    translateForeign: true,
    setTranslateForeign: vi.fn(),
    audioInput: "both",
    setAudioInput: vi.fn(),
    summaryCadence: "words",
    setSummaryCadence: vi.fn(),
    cadenceValue: 150,
    setCadenceValue: vi.fn(),
    microphoneOn: false,
    systemAudioOn: false,
    audioLevels: { microphone: 0, system: 0 },
    recognitionSources: {},
    microphoneSilent: false,
    systemAudioIssue: null,
    toggleMicrophone: done(),
    toggleSystemAudio: done(),
    setSources: done(),
    pause: done(),
    resume: done(),
    guard: { notice: null, heard: vi.fn(), confirm: vi.fn(), dismiss: vi.fn() },
    entries: [],
    interimTranscripts: [],
    translationBlocks: [],
    overallSummary: "",
    summaryStatus: "",
    suggestedTitle: "",
    titlePending: false,
    suggestTitleNow: done(),
    summarizeNow: done(),
    canStartMeeting: true,
    canSummarizeNow: false,
    start: done(),
    startMeeting: done(),
    stop: done(),
    meetingStartedAt: 0,
    speech: null,
    dub: null,
    liveChat: null,
    noteGroups: [],
    account: null,
    refreshAccount: vi.fn(),
    ...changes,
  };
}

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

export const interim = (id: string, text: string, changes: Partial<InterimLine> = {}): InterimLine => ({ id, text, source: "system", startedAt: 0, ...changes });
