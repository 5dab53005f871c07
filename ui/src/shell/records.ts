// What the native commands answer and what their events carry, as the bridge's wrappers declare
// them. Answers of the hosted backend that the native side passes on unchanged are typed with the
// members the pages read; a backend answering an empty body gives null.
import type { Folder, Note } from "../lib/note-record";

export type JsonValue = string | number | boolean | null | JsonValue[] | { [member: string]: JsonValue };
export type JsonObject = { [member: string]: JsonValue };

// ---- account ------------------------------------------------------------------------------------

/** Never an error: a signed-out user, or a balance that could not be read, reads as null. */
export interface AccountStatus {
  configured: boolean;
  email: string | null;
  balanceSeconds: number | null;
}

/** One minute package of the shop. */
export interface AccountOffer {
  id: string;
  name: string;
  hours: number;
  bonus_hours?: number;
  promo_label?: string;
  highlight?: boolean;
  original_price_vnd?: number | null;
  price_vnd: number;
}

/** "paid" and "cancelled" end an order; any other status means it is still open. */
export interface OrderStatus {
  status: string;
  order_code?: number;
}

/** Nothing reads it: the charge either succeeds or fails with its error text. */
export interface WatchCharge {
  charged?: boolean;
  balance_seconds?: number;
}

// ---- capture, speech worker and playback -------------------------------------------------------

/** An application that plays or records audio. */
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

/** A line of the worker protocol, relayed unchanged. */
export interface WorkerMessage {
  type: string;
  [member: string]: JsonValue;
}

/** The worker's launch and connection states; the pages match these texts. */
export type WorkerStatus =
  | "Loading services…"
  | "Service failed to start"
  | "Service connection failed"
  | "Service connection closed";

// ---- notes, sync and sharing -------------------------------------------------------------------

export interface StoredNotes {
  notes: Note[];
  groups: Folder[];
}

/** A note's sync form; its members are the sync engine's business. */
export type InterchangeRecord = JsonObject;

export interface SyncRow {
  note_id: string;
  rev: number;
  seq: number;
  deleted: "deleted" | "unsynced" | null;
  body: InterchangeRecord | null;
}

/** Stored under `rev`; refused as stale with the stored record when there is one; or refused. */
export type SyncPushAnswer =
  | { rev: number }
  | { conflict: boolean; rev: number; body?: InterchangeRecord | null }
  | { error: string };

export interface SyncUsage {
  notes: number;
  bytes: number;
}

/** What the page needs to open the backend's realtime channel itself. */
export interface RealtimeConnection {
  url: string;
  anon: string;
  token: string;
  user: string;
}

export interface ShareLink {
  token: string;
  parts: string[];
  views: number;
  expires_at: string | null;
  created_at: string;
}

/** The share procedures answer a new token, a copied note's id, an error, or nothing of note. */
export interface ShareCallAnswer {
  token?: string;
  note_id?: string;
  error?: string;
}

// ---- AI writing and note chat ------------------------------------------------------------------

/** Both the streamed items and the final answer; items arrive with `incomplete` set. */
export interface ChatAnswer {
  answer: string;
  evidenceIds: string[];
  followUps: string[];
  incomplete: boolean;
}

export interface WriteProgress {
  stage: "reading" | "writing";
  done: number;
  total: number;
  text: string;
}

export interface WrittenDocument {
  markdown: string;
  digest: string[];
  incomplete: boolean;
}

// ---- live listening ----------------------------------------------------------------------------

export interface TranslationStyle {
  style: "natural" | "literal" | "terms";
  note: string;
}

// ---- file jobs and local media -----------------------------------------------------------------

export interface AudioFile {
  path: string;
  name: string;
  size: number;
  durationSeconds: number | null;
  /** The file's modification time, or for audio from a link the time of its download. */
  modifiedMs: number | null;
  sourceUrl?: string;
}

export interface LinkProgress {
  stage: string;
  percent: number;
}

export interface FileJobStarted {
  job_id: string;
}

/** A transcript piece: text (a new word carries its leading space), start and end in ms, speaker, language, and whether it is a piece of the translation. */
export type FileJobToken = [text: string, startMs: number, endMs: number, speaker: string | null, language: string | null, translation: boolean];

export interface FileJobStatus {
  status: "uploading" | "processing" | "completed" | "failed";
  error?: string;
  charged_seconds?: number;
  audio_seconds?: number;
  tokens?: FileJobToken[];
}

export interface VideoSubtitles {
  /** The language tag of the file name; empty when it has none. */
  language: string;
  name: string;
  text: string;
}

export interface VideoFile {
  path: string;
  name: string;
  size: number;
  durationSeconds: number | null;
  subtitles: VideoSubtitles[];
  /** Parts of the video can be cut and transcribed with `hear_video_part`. */
  stretches: boolean;
}

/** The stretch actually heard, with its tokens on the video's time line. */
/** The transcript of a stretch of a local video, its tokens' times on the video's own time line. */
export interface HeardPart {
  from: number;
  to: number;
  tokens: FileJobToken[] | null;
}

// ---- browser extension bridge ------------------------------------------------------------------

export interface BridgeStatus {
  enabled: boolean;
  listening: boolean;
  extensions: { id: string; official: boolean }[];
}

/** The extension asks the page to read a text aloud; answered with `browser_voice_result`. */
export interface BrowserVoiceRequest {
  id: string;
  text: string;
  voice: string;
}

/** The read-aloud answer to a "browser-voice" request: either chunks or an error. */
export interface BrowserVoiceResult {
  chunks?: unknown;
  error?: string;
}

// ---- web video and YouTube captions ------------------------------------------------------------

export interface CaptionPiece {
  start: number;
  end: number;
  text: string;
}

export interface Captions {
  videoId: string;
  title: string;
  duration: number | null;
  language: string;
  kind: "manual" | "auto" | "none";
  pieces: CaptionPiece[];
}

/** A translated sentence running from word `from` of the batch up to the next line's `from`. */
export interface SpeechLine {
  from: number;
  source: string;
  translation: string;
}

export interface HeardLine {
  start: number;
  source: string;
  translation: string;
}

/** A browser tab's video as the extension last reported it. */
export interface TabReport {
  site: string;
  title: string;
  playing: boolean;
  translating: boolean;
  focused: boolean;
  problem: string;
  voice: string;
  subtitles: boolean;
  subtitleMode?: string;
  video: string;
  url: string;
}

/** The current browser video with its latest heard lines. */
export interface BrowserVideo {
  tab: number;
  report: TabReport;
  lines: HeardLine[];
}

/** A video watched long enough, announced when its tab leaves it. */
export interface LeftVideo {
  tab: number;
  video: string;
  title: string;
  url: string;
  seconds: number;
  lines: HeardLine[];
}

export interface BrowserVideoCommand {
  command: string;
  value?: string | null;
}

// ---- read-aloud voice pack ---------------------------------------------------------------------

export interface VoicePackStatus {
  path: string | null;
  available: boolean;
  downloading: boolean;
  partialBytes: number;
  sizeBytes: number;
  removable: boolean;
}

export interface VoicePackDownloadProgress {
  downloaded: number;
  total: number;
  unpacking: boolean;
}
