// The one object through which pages reach the native core: one wrapper per
// command and per native event. Pages test `isDesktop` before they call.

import { currentShell, type QuorvaneShell } from "./shell-api";

/** True when this page runs inside the application (the shell's interface is present). */
export const isDesktop: boolean = currentShell() !== undefined;

/** Shown outside the application; also what a wrapper rejects with there, having no shell to send to. */
export const OUTSIDE_APP_TEXT = "Hãy mở ứng dụng Quorvane để sử dụng";

export type Unsubscribe = () => void;
export type ProgressHandler<T = unknown> = (item: T) => void;

export interface AudioApp {
  id: string;
  name: string;
}

export interface AudioChunk {
  pcm: string;
  format: string;
  sampleRate: number;
}

export interface AudioSourceStatus {
  source: "microphone" | "system";
  state: "level" | "error" | "blocked" | "active" | "silent";
  message?: string | null;
  level: number | null;
}

export interface VoicePackDownloadProgress {
  downloaded: number;
  total: number;
  unpacking: boolean;
}

export interface BrowserVideoCommand {
  command: string;
  value?: string | null;
}

/** The read-aloud answer to a "browser-voice" request: either chunks or an error. */
export interface BrowserVoiceResult {
  chunks?: unknown;
  error?: string;
}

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

function invoke<T>(command: string, args: object = {}): Promise<T> {
  return withShell<T>((shell) => shell.invoke(command, args));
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
    return shell.invoke(command, { ...args, onProgress: channel });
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
  loadNotes: <T = unknown>() => invoke<T>("load_notes"),
  syncUser: () => invoke<string | null>("sync_user"),
  syncPush: <T = unknown>(noteId: string, baseRev: number, body?: unknown, deleted?: string | null) => invoke<T>("sync_push", { noteId, baseRev, body, deleted }),
  syncPull: <T = unknown>(after: number, limit: number) => invoke<T>("sync_pull", { after, limit }),
  syncUsage: <T = unknown>() => invoke<T>("sync_usage"),
  shareCall: <T = unknown>(fn: string, args: unknown) => invoke<T>("share_call", { function: fn, args }),
  shareLinks: <T = unknown>(noteId: string) => invoke<T>("share_links", { noteId }),
  takeAppLinks: () => invoke<string[]>("take_app_links"),
  syncRealtime: <T = unknown>() => invoke<T | null>("sync_realtime"),
  saveNotes: (payload: unknown) => onChain(notesChain, () => invoke<null>("save_notes", { payload })),
  saveDraft: (note: unknown) => onChain(draftChain, () => invoke<null>("save_draft", { note })),
  loadDraft: <T = unknown>() => invoke<T | null>("load_draft"),
  clearDraft: () => onChain(draftChain, () => invoke<null>("clear_draft")),
  startWorker: () => invoke<null>("start_worker"),
  accountSignedIn: () => invoke<boolean>("account_signed_in"),
  accountStatus: <T = unknown>() => invoke<T>("account_status"),
  accountSendCode: (email: string) => invoke<null>("account_send_code", { email }),
  accountVerify: (email: string, code: string) => invoke<null>("account_verify", { email, code }),
  accountGoogle: () => invoke<null>("account_google"),
  accountGoogleCancel: () => invoke<null>("account_google_cancel"),
  accountSignOut: () => invoke<null>("account_sign_out"),
  accountOffers: <T = unknown>() => invoke<T>("account_offers"),
  accountBuy: (packageId: string) => invoke<number>("account_buy", { packageId }),
  accountOrderStatus: <T = unknown>(orderCode: number) => invoke<T>("account_order_status", { orderCode }),
  watchCharge: <T = unknown>(sessionId: string, videoId: string, totalSeconds: number) => invoke<T>("watch_charge", { sessionId, videoId, totalSeconds }),
  stopWorker: () => invoke<null>("stop_worker"),
  sendWorker: (payload: unknown) => invoke<null>("send_worker", { payload }),
  startCapture: (source: string, feature?: string) => invoke<string | null>("start_capture", { source, feature }),
  stopCapture: () => invoke<null>("stop_capture"),
  playAudio: (chunks: AudioChunk[], rate: number, end = false) => invoke<number>("play_audio", { chunks, rate, end }),
  stopAudio: () => invoke<null>("stop_audio"),
  setMicrophone: (enabled: boolean) => invoke<null>("set_microphone", { enabled }),
  setSystemAudio: (enabled: boolean) => invoke<null>("set_system_audio", { enabled }),
  audioApps: () => invoke<AudioApp[]>("audio_apps"),
  setExcludedApps: (apps: string[]) => invoke<null>("set_excluded_apps", { apps }),
  setMeetingWatch: (enabled: boolean) => invoke<null>("set_meeting_watch", { enabled }),
  meetingApp: () => invoke<AudioApp | null>("meeting_app"),
  summarizeSegments: <T = unknown>(segments: unknown[], previousSummary?: unknown, source?: string | null) => invoke<T>("summarize_segments", { segments, previousSummary: previousSummary ?? null, source: source ?? null }),
  askNote: <T = unknown, P = T>(request: unknown, onProgress?: ProgressHandler<P>) => invokeWithProgress<T, P>("ask_note", { request }, onProgress),
  writeDocument: <T = unknown, P = unknown>(request: unknown, onProgress: ProgressHandler<P>) => invokeWithProgress<T, P>("write_document", { request }, onProgress),
  suggestTitle: (transcript: string) => invoke<string>("suggest_title", { transcript }),
  translateParagraph: (text: string, sourceLanguage: string, previousContext: string) => invoke<string>("translate_text", { text, sourceLanguage, previousContext }),
  voicePackStatus: <T = unknown>() => invoke<T>("voice_pack_status"),
  downloadVoicePack: <T = unknown>() => invoke<T>("download_voice_pack"),
  cancelVoicePackDownload: () => invoke<null>("cancel_voice_pack_download"),
  removeVoicePack: <T = unknown>() => invoke<T>("remove_voice_pack"),
  browserVoiceResult: (id: string, result: BrowserVoiceResult) => invoke<null>("browser_voice_result", { id, ...result }),
  browserVideo: <T = unknown>() => invoke<T>("browser_video_current"),
  browserVideoTranscript: <T = unknown>() => invoke<T[]>("browser_video_transcript"),
  browserVideoCommand: (cmd: BrowserVideoCommand) => invoke<null>("browser_video_command", { command: cmd.command, value: "value" in cmd ? cmd.value : null }),
  pickAudioFile: <T = unknown>() => invoke<T | null>("pick_audio_file"),
  pickVideoFile: <T = unknown>() => invoke<T | null>("pick_video_file"),
  openVideoFile: <T = unknown>(path: string) => invoke<T>("open_video_file", { path }),
  hearVideoPart: <T = unknown>(path: string, from: number, to: number) => invoke<T>("hear_video_part", { path, from, to }),
  browserConnection: <T = unknown>() => invoke<T>("browser_bridge_status"),
  allowBrowserConnection: <T = unknown>(enabled: boolean) => invoke<T>("browser_bridge_set_enabled", { enabled }),
  openForExtension: (url: string) => invoke<null>("browser_bridge_open", { url }),
  fileJobStart: <T = unknown>(filename: string, estimatedSeconds?: number | null, purpose = "file") => invoke<T>("file_job_start", { filename, estimatedSeconds, purpose }),
  fileJobUpload: (jobId: string, path: string, language: string, translate: boolean, onProgress: ProgressHandler<number>) => invokeWithProgress<null, number>("file_job_upload", { jobId, path, language, translate }, onProgress),
  fetchLinkAudio: <T = unknown, P = unknown>(url: string, onProgress: ProgressHandler<P>) => invokeWithProgress<T, P>("fetch_link_audio", { url }, onProgress),
  cancelLinkAudio: () => invoke<null>("cancel_link_audio"),
  youtubeCaptions: <T = unknown>(url: string) => invoke<T>("youtube_captions", { url }),
  translateCaptions: (lines: string[], language: string, context: string[]) => invoke<string[]>("translate_captions", { lines, language, context }),
  translateSpeech: <T = unknown>(words: string[], language: string, context: string[]) => invoke<T[]>("translate_speech", { words, language, context }),
  fileJobStatus: <T = unknown>(jobId: string) => invoke<T>("file_job_status", { jobId }),
  fileJobCleanup: (jobId: string) => invoke<null>("file_job_cleanup", { jobId }),
  fileJobCancel: (jobId: string) => invoke<null>("file_job_cancel", { jobId }),
  openPermission: (kind: string) => invoke<null>("open_permission", { kind }),
  saveExport: (fileName: string, data: string) => invoke<string | null>("save_export", { fileName, data }),
  revealFile: (path: string) => invoke<null>("reveal_file", { path }),
  printPage: () => invoke<null>("print_page"),
  savePdf: (fileName: string) => invoke<string | null>("save_pdf", { fileName }),
  openLink: (url: string) => invoke<null>("open_link", { url }),
  translationStyleGet: <T = unknown>() => invoke<T>("translation_style_get"),
  translationStyleSet: <T = unknown>(style: T) => invoke<T>("translation_style_set", { style }),


  onAppLink: (handler: () => void) => withShell<Unsubscribe>((shell) => shell.listen("app-link", () => handler())),
  onMeetingApp: (handler: (app: AudioApp | null) => void) => subscribe("meeting-app", handler),
  onBrowserVoice: <T = unknown>(handler: (request: T) => void) => subscribe("browser-voice", handler),
  onBrowserVideo: <T = unknown>(handler: (video: T) => void) => subscribe("browser-video", handler),
  onBrowserVideoLeft: <T = unknown>(handler: (payload: T) => void) => subscribe("browser-video-left", handler),
  onVoicePackDownload: (handler: (progress: VoicePackDownloadProgress) => void) => subscribe("voice-pack-download", handler),
  onWorker: <T = unknown>(handler: (message: T) => void) => subscribe("worker-message", handler),
  onStatus: <T = unknown>(handler: (status: T) => void) => subscribe("worker-status", handler),
  onMicrophoneSilent: <T = unknown>(handler: (payload: T) => void) => subscribe("microphone-silent", handler),
  onTranslationStyleChanged: <T = unknown>(handler: (style: T) => void) => subscribe("translation-style-changed", handler),
  onIslandEnabled: (handler: (enabled: boolean) => void) => subscribe("island:enabled", handler),
  onAudioSourceStatus: (handler: (status: AudioSourceStatus) => void) => subscribe("audio-source-status", handler),
};

export type Bridge = typeof bridge;
