// The recording session as the pages see it: the members the application model adds for the session
// controller, and the records of the live transcript. Pages read these and act only through them.
import type { LiveChatModel } from "../ai";
import type { Folder } from "../lib/note-record";
import type { AccountStatus } from "../shell/records";

export type SourceChoice = "both" | "microphone" | "system";
export type SourceLanguage = "auto" | "vi" | "en" | "zh";
export type SummaryCadence = "words" | "minutes";
export type AudioSource = "microphone" | "system";

// A finished utterance of the live transcript.
export interface LiveEntry {
  id: string;
  timestamp: string;
  sourceText: string;
  rawText: string;
  audioSource: string;
  translatedText: string;
  startedAt: number;
  endedAt?: number;
  generation: number;
  speaker?: string | null;
  speakerProvisional?: boolean;
  language: string;
}

// An utterance still being recognised: at most one per source.
export interface InterimLine {
  id: string;
  text: string;
  source: string;
  startedAt: number;
  speaker?: string | null;
}

export interface TranslationBlock {
  id: string;
  entryIds: string[];
  sourceText: string;
  translatedText: string;
  createdAt: string;
  pending: boolean;
  kind: "paragraph" | "live";
  failed?: boolean;
}

export interface SystemAudioIssue {
  kind: string;
  message: string;
}

export type GuardNoticeState =
  | { kind: "check"; deadline: number }
  | { kind: "silence" }
  | { kind: "unattended" }
  | { kind: "low"; minutes: number };

// The meeting guard: pauses a recording nobody attends and warns before the minutes run out.
export interface MeetingGuard {
  notice: GuardNoticeState | null;
  heard(): void;
  confirm(): void;
  dismiss(): void;
}

export interface StopOptions {
  title?: string;
  groupID?: string | null;
}

export interface SessionMembers {
  status: string;
  startError: string;
  ready: boolean;
  busy: boolean;
  capturing: boolean;
  meetingActive: boolean;
  paused: boolean;
  diarizationReady: boolean;
  diarizationStatus: string;
  vietnameseASRStatus: string;
  translationStatus: string;
  sourceLanguage: SourceLanguage;
  setSourceLanguage(language: SourceLanguage): void;
  translateForeign: boolean;
  setTranslateForeign(on: boolean): void;
  audioInput: SourceChoice;
  setAudioInput(source: SourceChoice): void;
  summaryCadence: SummaryCadence;
  setSummaryCadence(cadence: SummaryCadence): void;
  cadenceValue: number;
  setCadenceValue(value: number): void;
  microphoneOn: boolean;
  systemAudioOn: boolean;
  audioLevels: { microphone: number; system: number };
  /** Per source, the last recognition state the worker reported. */
  recognitionSources: Partial<Record<AudioSource, string>>;
  microphoneSilent: boolean;
  systemAudioIssue: SystemAudioIssue | null;
  toggleMicrophone(): Promise<void>;
  toggleSystemAudio(): Promise<void>;
  setSources(source: SourceChoice): Promise<void>;
  pause(): Promise<void>;
  resume(): Promise<void>;
  guard: MeetingGuard;
  entries: LiveEntry[];
  interimTranscripts: InterimLine[];
  translationBlocks: TranslationBlock[];
  overallSummary: string;
  summaryStatus: string;
  suggestedTitle: string;
  titlePending: boolean;
  suggestTitleNow(): Promise<void>;
  summarizeNow(): Promise<void>;
  canStartMeeting: boolean;
  canSummarizeNow: boolean;
  start(source?: SourceChoice): Promise<void>;
  startMeeting(source?: SourceChoice): Promise<void>;
  stop(options?: StopOptions, discard?: boolean): Promise<void>;
  meetingStartedAt: number;
  /** The read-aloud model; absent until read-aloud is part of the build. */
  speech: null;
  /** The dubbing model of web video; absent until web video is part of the build. */
  dub: null;
  /** The live question-and-answer model; the application model adds it. */
  liveChat: LiveChatModel | null;
}

/** What the session pages read of the whole application model. */
export interface SessionPageModel extends SessionMembers {
  noteGroups: Folder[];
  account: AccountStatus | null;
  refreshAccount(): Promise<void> | void;
}
