// A session model and records of the live transcript for the page tests: plain values, actions
// recorded by Vitest. The tests of other features reach them through test-support.tsx.
import { vi } from "vitest";
import type { InterimLine, LiveEntry, SessionPageModel, TranslationBlock } from "./session-model";

export function testModel(changes: Partial<SessionPageModel> = {}): SessionPageModel {
  const base: SessionPageModel = {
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
    toggleMicrophone: vi.fn(async () => undefined),
    toggleSystemAudio: vi.fn(async () => undefined),
    setSources: vi.fn(async () => undefined),
    pause: vi.fn(async () => undefined),
    resume: vi.fn(async () => undefined),
    guard: { notice: null, heard: vi.fn(), confirm: vi.fn(), dismiss: vi.fn() },
    entries: [],
    interimTranscripts: [],
    translationBlocks: [],
    overallSummary: "",
    summaryStatus: "",
    suggestedTitle: "",
    titlePending: false,
    suggestTitleNow: vi.fn(async () => undefined),
    summarizeNow: vi.fn(async () => undefined),
    canStartMeeting: true,
    canSummarizeNow: false,
    start: vi.fn(async () => undefined),
    startMeeting: vi.fn(async () => undefined),
    stop: vi.fn(async () => undefined),
    meetingStartedAt: 0,
    speech: null,
    dub: null,
    liveChat: null,
    noteGroups: [],
    account: null,
    refreshAccount: vi.fn(),
  };
  return { ...base, ...changes };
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

export function interim(id: string, text: string, changes: Partial<InterimLine> = {}): InterimLine {
  return { id, text, source: "system", startedAt: 0, ...changes };
}
