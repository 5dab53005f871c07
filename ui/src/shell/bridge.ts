// The one object through which pages reach the native core: one wrapper per
// command and per native event, each typed with what its command answers or its
// event carries (records.ts). Pages test `isDesktop` before they call.

import type { MeetingSummary, Note } from "../lib/note-record";
import type {
  AccountOffer,
  AccountStatus,
  AudioApp,
  AudioChunk,
  AudioFile,
  AudioSourceStatus,
  BridgeStatus,
  BrowserVideo,
  BrowserVideoCommand,
  BrowserVoiceRequest,
  BrowserVoiceResult,
  Captions,
  ChatAnswer,
  FileJobStarted,
  FileJobStatus,
  HeardLine,
  HeardPart,
  LeftVideo,
  LinkProgress,
  OrderStatus,
  RealtimeConnection,
  ShareCallAnswer,
  ShareLink,
  SpeechLine,
  StoredNotes,
  SyncPushAnswer,
  SyncRow,
  SyncUsage,
  TranslationStyle,
  VideoFile,
  VoicePackDownloadProgress,
  VoicePackStatus,
  WatchCharge,
  WorkerMessage,
  WorkerStatus,
  WriteProgress,
  WrittenDocument,
} from "./records";
import { currentShell, type QuorvaneShell } from "./shell-api";

/** True when this page runs inside the application (the shell's interface is present). */
export const isDesktop: boolean = currentShell() !== undefined;

/** Shown outside the application; also what a wrapper rejects with there, having no shell to send to. */
export const OUTSIDE_APP_TEXT = "Hãy mở ứng dụng Quorvane để sử dụng";

export type Unsubscribe = () => void;
export type ProgressHandler<T> = (item: T) => void;

/** Runs a shell call, rejecting (never throwing) outside the application or when the call throws. */
export function withShell<T>(use: (shell: QuorvaneShell) => Promise<unknown>): Promise<T> {
  const shell = currentShell();
  if (!shell) return Promise.reject(OUTSIDE_APP_TEXT);
  try {
    return use(shell) as Promise<T>;
  } catch (error) {
    return Promise.reject(error);
  }
}

const LONE_HALF = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/g;

/** The text with each lone UTF-16 half replaced by U+FFFD, as `String.prototype.toWellFormed` does. */
function wellFormedText(text: string): string {
  return text.replace(LONE_HALF, "\uFFFD");
}

/**
 * The arguments with every string well-formed. A lone UTF-16 half (a note cut in the middle of an
 * emoji) has no UTF-8 form: sent as it is, the native side could not read the call at all. Objects
 * and arrays are copied only where something changed; anything that is not plain data (a progress
 * channel) is passed as it is.
 */
function wellFormed<T>(value: T): T {
  if (typeof value === "string") return wellFormedText(value) as T;
  if (Array.isArray(value)) {
    const items = value.map(wellFormed);
    return (items.some((item, i) => item !== value[i]) ? items : value) as T;
  }
  if (value !== null && typeof value === "object") {
    const prototype = Object.getPrototypeOf(value);
    if (prototype !== Object.prototype && prototype !== null) return value;
    let changed = false;
    const copy: Record<string, unknown> = {};
    for (const [key, item] of Object.entries(value)) {
      const k = wellFormedText(key);
      const v = wellFormed(item);
      changed ||= k !== key || v !== item;
      copy[k] = v;
    }
    return (changed ? copy : value) as T;
  }
  return value;
}

function invoke<T>(command: string, args: object = {}): Promise<T> {
  return withShell<T>((shell) => shell.invoke(command, wellFormed(args)));
}

// The handler is in place before the command is sent, so no early item is lost.
function invokeWithProgress<T, P>(
  command: string,
  args: object,
  handler: ProgressHandler<P> | undefined,
): Promise<T> {
  return withShell<T>((shell) => {
    const channel = new shell.Channel();
    channel.onmessage = (item) => handler?.(item as P);
    return shell.invoke(command, { ...wellFormed(args), onProgress: channel });
  });
}

function subscribe<T>(event: string, handler: (payload: T) => void): Promise<Unsubscribe> {
  return withShell<Unsubscribe>((shell) => shell.listen(event, (e) => handler(e.payload as T)));
}

// Writes of one file must never overlap: each call on a chain is sent only
// after the previous one has settled, and a failure does not block the next.
interface Chain {
  tail: Promise<unknown>;
}

const notesChain: Chain = { tail: Promise.resolve() };
const draftChain: Chain = { tail: Promise.resolve() };

function onChain<T>(chain: Chain, send: () => Promise<T>): Promise<T> {
  const link = chain.tail.catch(() => undefined).then(send);
  chain.tail = link;
  return link;
}

export const bridge = {
  isDesktop,
  loadNotes: () => invoke<StoredNotes>("load_notes"),
  syncUser: () => invoke<string | null>("sync_user"),
  syncPush: (noteId: string, baseRev: number, body?: unknown, deleted?: string | null) => invoke<SyncPushAnswer | null>("sync_push", { noteId, baseRev, body, deleted }),
  syncPull: (after: number, limit: number) => invoke<SyncRow[] | null>("sync_pull", { after, limit }),
  syncUsage: () => invoke<SyncUsage | null>("sync_usage"),
  shareCall: (fn: string, args: unknown) => invoke<ShareCallAnswer | null>("share_call", { function: fn, args }),
  shareLinks: (noteId: string) => invoke<ShareLink[]>("share_links", { noteId }),
  takeAppLinks: () => invoke<string[]>("take_app_links"),
  syncRealtime: () => invoke<RealtimeConnection | null>("sync_realtime"),
  saveNotes: (payload: unknown) => onChain(notesChain, () => invoke<null>("save_notes", { payload })),
  saveDraft: (note: unknown) => onChain(draftChain, () => invoke<null>("save_draft", { note })),
  loadDraft: () => invoke<Note | null>("load_draft"),
  clearDraft: () => onChain(draftChain, () => invoke<null>("clear_draft")),
  startWorker: () => invoke<null>("start_worker"),
  accountSignedIn: () => invoke<boolean>("account_signed_in"),
  accountStatus: () => invoke<AccountStatus>("account_status"),
  accountSendCode: (email: string) => invoke<null>("account_send_code", { email }),
  accountVerify: (email: string, code: string) => invoke<null>("account_verify", { email, code }),
  accountGoogle: () => invoke<null>("account_google"),
  accountGoogleCancel: () => invoke<null>("account_google_cancel"),
  accountSignOut: () => invoke<null>("account_sign_out"),
  accountOffers: () => invoke<AccountOffer[] | null>("account_offers"),
  /** Opens the checkout in the browser and answers the order's code. */
  accountBuy: (packageId: string) => invoke<number>("account_buy", { packageId }),
  accountOrderStatus: (orderCode: number) => invoke<OrderStatus | null>("account_order_status", { orderCode }),
  watchCharge: (sessionId: string, videoId: string, totalSeconds: number) => invoke<WatchCharge | null>("watch_charge", { sessionId, videoId, totalSeconds }),
  stopWorker: () => invoke<null>("stop_worker"),
  sendWorker: (payload: unknown) => invoke<null>("send_worker", { payload }),
  /** Answers a warning when the microphone failed but the session runs on system audio alone. */
  startCapture: (source: string, feature?: string) => invoke<string | null>("start_capture", { source, feature }),
  stopCapture: () => invoke<null>("stop_capture"),
  /** Answers the seconds of audio still waiting to be played. */
  playAudio: (chunks: AudioChunk[], rate: number, end = false) => invoke<number>("play_audio", { chunks, rate, end }),
  stopAudio: () => invoke<null>("stop_audio"),
  setMicrophone: (enabled: boolean) => invoke<null>("set_microphone", { enabled }),
  setSystemAudio: (enabled: boolean) => invoke<null>("set_system_audio", { enabled }),
  audioApps: () => invoke<AudioApp[]>("audio_apps"),
  setExcludedApps: (apps: string[]) => invoke<null>("set_excluded_apps", { apps }),
  setMeetingWatch: (enabled: boolean) => invoke<null>("set_meeting_watch", { enabled }),
  meetingApp: () => invoke<AudioApp | null>("meeting_app"),
  summarizeSegments: (segments: unknown[], previousSummary?: unknown, source?: string | null) => invoke<MeetingSummary>("summarize_segments", { segments, previousSummary: previousSummary ?? null, source: source ?? null }),
  askNote: (request: unknown, onProgress?: ProgressHandler<ChatAnswer>) => invokeWithProgress<ChatAnswer, ChatAnswer>("ask_note", { request }, onProgress),
  writeDocument: (request: unknown, onProgress: ProgressHandler<WriteProgress>) => invokeWithProgress<WrittenDocument, WriteProgress>("write_document", { request }, onProgress),
  suggestTitle: (transcript: string) => invoke<string>("suggest_title", { transcript }),
  translateParagraph: (text: string, sourceLanguage: string, previousContext: string) => invoke<string>("translate_text", { text, sourceLanguage, previousContext }),
  voicePackStatus: () => invoke<VoicePackStatus>("voice_pack_status"),
  downloadVoicePack: () => invoke<VoicePackStatus>("download_voice_pack"),
  cancelVoicePackDownload: () => invoke<null>("cancel_voice_pack_download"),
  removeVoicePack: () => invoke<VoicePackStatus>("remove_voice_pack"),
  browserVoiceResult: (id: string, result: BrowserVoiceResult) => invoke<null>("browser_voice_result", { id, ...result }),
  browserVideo: () => invoke<BrowserVideo | null>("browser_video_current"),
  browserVideoTranscript: () => invoke<HeardLine[]>("browser_video_transcript"),
  browserVideoCommand: (cmd: BrowserVideoCommand) => invoke<null>("browser_video_command", { command: cmd.command, value: "value" in cmd ? cmd.value : null }),
  pickAudioFile: () => invoke<AudioFile | null>("pick_audio_file"),
  pickVideoFile: () => invoke<VideoFile | null>("pick_video_file"),
  openVideoFile: (path: string) => invoke<VideoFile>("open_video_file", { path }),
  hearVideoPart: (path: string, from: number, to: number) => invoke<HeardPart>("hear_video_part", { path, from, to }),
  browserConnection: () => invoke<BridgeStatus>("browser_bridge_status"),
  allowBrowserConnection: (enabled: boolean) => invoke<BridgeStatus>("browser_bridge_set_enabled", { enabled }),
  openForExtension: (url: string) => invoke<null>("browser_bridge_open", { url }),
  fileJobStart: (filename: string, estimatedSeconds?: number | null, purpose = "file") => invoke<FileJobStarted | null>("file_job_start", { filename, estimatedSeconds, purpose }),
  fileJobUpload: (jobId: string, path: string, language: string, translate: boolean, onProgress: ProgressHandler<number>) => invokeWithProgress<null, number>("file_job_upload", { jobId, path, language, translate }, onProgress),
  fetchLinkAudio: (url: string, onProgress: ProgressHandler<LinkProgress>) => invokeWithProgress<AudioFile, LinkProgress>("fetch_link_audio", { url }, onProgress),
  cancelLinkAudio: () => invoke<null>("cancel_link_audio"),
  youtubeCaptions: (url: string) => invoke<Captions>("youtube_captions", { url }),
  translateCaptions: (lines: string[], language: string, context: string[]) => invoke<string[]>("translate_captions", { lines, language, context }),
  translateSpeech: (words: string[], language: string, context: string[]) => invoke<SpeechLine[]>("translate_speech", { words, language, context }),
  fileJobStatus: (jobId: string) => invoke<FileJobStatus | null>("file_job_status", { jobId }),
  fileJobCleanup: (jobId: string) => invoke<null>("file_job_cleanup", { jobId }),
  fileJobCancel: (jobId: string) => invoke<null>("file_job_cancel", { jobId }),
  openPermission: (kind: string) => invoke<null>("open_permission", { kind }),
  /** Answers the saved file's path, or null when the user cancelled the dialog. */
  saveExport: (fileName: string, data: string) => invoke<string | null>("save_export", { fileName, data }),
  revealFile: (path: string) => invoke<null>("reveal_file", { path }),
  printPage: () => invoke<null>("print_page"),
  savePdf: (fileName: string) => invoke<string | null>("save_pdf", { fileName }),
  openLink: (url: string) => invoke<null>("open_link", { url }),
  translationStyleGet: () => invoke<TranslationStyle>("translation_style_get"),
  /** Answers the style as stored, after the native side cleaned it. */
  translationStyleSet: (style: TranslationStyle) => invoke<TranslationStyle>("translation_style_set", { style }),

  onAppLink: (handler: () => void) => withShell<Unsubscribe>((shell) => shell.listen("app-link", () => handler())),
  onMeetingApp: (handler: (app: AudioApp | null) => void) => subscribe("meeting-app", handler),
  onBrowserVoice: (handler: (request: BrowserVoiceRequest) => void) => subscribe("browser-voice", handler),
  onBrowserVideo: (handler: (video: BrowserVideo | null) => void) => subscribe("browser-video", handler),
  onBrowserVideoLeft: (handler: (left: LeftVideo) => void) => subscribe("browser-video-left", handler),
  onVoicePackDownload: (handler: (progress: VoicePackDownloadProgress) => void) => subscribe("voice-pack-download", handler),
  onWorker: (handler: (message: WorkerMessage) => void) => subscribe("worker-message", handler),
  onStatus: (handler: (status: WorkerStatus) => void) => subscribe("worker-status", handler),
  onMicrophoneSilent: (handler: (silent: boolean) => void) => subscribe("microphone-silent", handler),
  onTranslationStyleChanged: (handler: (style: TranslationStyle) => void) => subscribe("translation-style-changed", handler),
  onIslandEnabled: (handler: (enabled: boolean) => void) => subscribe("island:enabled", handler),
  onAudioSourceStatus: (handler: (status: AudioSourceStatus) => void) => subscribe("audio-source-status", handler),
};

export type Bridge = typeof bridge;
