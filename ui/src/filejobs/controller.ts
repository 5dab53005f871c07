// The file and link page's controller: picks a file or fetches a link's audio, starts the job,
// uploads with progress, asks for the transcript every 3 s, turns it into a note with its summary and
// optionally a written document. Plain TypeScript, given the bridge, the clock, the timers, the
// storage and the model's hooks, so every rule can be checked without rendering.
//
// Every action takes a new generation; an asynchronous step whose generation is no longer current
// stops without touching the state. A job whose upload has finished is remembered under "fileJob"
// until its note is on disk, so a restart resumes it instead of paying for it twice.
import type { MeetingSummary, Note, TranscriptSegment } from "../lib/note-record";
import { offersTranslatedSubtitles, structuredToPlainText, subtitleFileName, subtitles, type SubtitleMode } from "../notes";
import type { Bridge } from "../shell/bridge";
import type { AudioFile, FileJobStatus, LinkProgress } from "../shell/records";
import { FOLLOW_UP_KEY, purposeOnOpen, purposeValid, storedPurpose, type Purpose } from "./purpose";
import { base64OfText, errorText, fileErrorMessage, finite, linkErrorMessage, startable, transcriptFileName, sourceDescription, withoutExtension } from "./texts";
import { noteTranscript, transcriptFromTokens, type FileTranscript } from "./transcript";

export const JOB_KEY = "fileJob";
export const STATUS_EVERY_MS = 3000;
export const SUMMARY_CHUNK = 300;
export const NO_SPEECH = "Không nghe thấy lời nói nào trong file.";
export const SUMMARY_FALLBACK = "Chưa tạo được tóm tắt · bản ghi đã được lưu.";
// Status answers that mean the request did not get through this time; the job itself goes on.
const PASSING_FAILURES = new Set(["offline", "unavailable", "settle_failed"]);

export type FileJobPhaseName = "idle" | "picked" | "fetching" | "uploading" | "processing" | "summarizing" | "writing" | "done" | "error";
export type FileLanguage = "auto" | "vi" | "en" | "zh";
const LANGUAGES: readonly string[] = ["auto", "vi", "en", "zh"];

export interface FilePreview {
  segments: TranscriptSegment[];
  translations: { entryIds: string[]; translatedText: string }[];
  createdAt: string;
}

export interface FileJobState {
  phase: FileJobPhaseName;
  file: AudioFile | null;
  language: FileLanguage;
  translate: boolean;
  progress: number;
  error: string;
  noteId: string | null;
  charged: number | null;
  linkProgress: LinkProgress | null;
  followUp: Purpose;
  written: boolean;
  preview: FilePreview | null;
  generation: number;
  /** The link being fetched (or last fetched); empty for a chosen file. */
  link: string;
}

export interface FileJobActions {
  pick(): Promise<void>;
  fetchLink(link: string): Promise<void>;
  cancelLink(): void;
  start(): Promise<void>;
  cancel(): void;
  reset(): void;
  setLanguage(language: FileJobState["language"]): void;
  setTranslate(translate: boolean): void;
  setFollowUp(purpose: Purpose): void;
  /** Saves the note's plain transcript through the save dialog and shows it; the saved path or nothing. */
  downloadTranscript(note: Note): Promise<string | null>;
  /** Saves the note's subtitles in one mode the same way. */
  downloadSubtitles(note: Note, mode: SubtitleMode): Promise<string | null>;
  /** "Tải về": the transcript, then the subtitles (both languages when the note has a translation). */
  download(note: Note): Promise<void>;
}

export interface FileJobController extends FileJobActions {
  getState(): FileJobState;
  subscribe(listener: () => void): () => void;
  /** Resumes a stored job (in the application only). Safe to call again after `dispose`. */
  init(): void;
  dispose(): void;
}

export interface FileJobTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface FileJobStorage {
  read(key: string): string | null;
  write(key: string, value: string): void;
  remove(key: string): void;
}

export type FileJobBridge = Pick<
  Bridge,
  | "accountSignedIn"
  | "pickAudioFile"
  | "fetchLinkAudio"
  | "cancelLinkAudio"
  | "fileJobStart"
  | "fileJobUpload"
  | "fileJobStatus"
  | "fileJobCancel"
  | "fileJobCleanup"
  | "summarizeSegments"
  | "saveExport"
  | "revealFile"
>;

/** What the controller needs of the application model. */
export interface FileJobHost {
  /** Resolves once the stored notes have been read (a note added earlier would replace them). */
  notesLoaded(): Promise<void>;
  /** Puts the note at the head of the list and stores the list: nothing when stored, else the error text. */
  addNote(note: Note): Promise<string | null>;
  refreshAccount(): void | Promise<void>;
  requestSignIn(): void;
  /** Writes a document from the note; the new document's id, or nothing. */
  writeDocument(noteId: string, options: { kind: string; length: string; instruction: string }): Promise<string | undefined>;
}

export interface FileJobDeps {
  bridge: FileJobBridge;
  desktop: boolean;
  now(): number;
  timers: FileJobTimers;
  storage: FileJobStorage;
  newId(): string;
  host: FileJobHost;
}

/** The job kept in local storage once its upload has finished. */
export interface StoredJob {
  jobId: string;
  file: AudioFile;
  language: FileLanguage;
  translate: boolean;
  startedAtMs: number;
  followUp: Purpose;
}

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const numberOrNull = (v: unknown): boolean => v === null || (typeof v === "number" && Number.isFinite(v));

function audioFileOf(v: unknown): AudioFile | null {
  if (!isRecord(v)) return null;
  if (typeof v.path !== "string" || typeof v.name !== "string" || typeof v.size !== "number" || !Number.isFinite(v.size)) return null;
  if (!numberOrNull(v.durationSeconds ?? null) || !numberOrNull(v.modifiedMs ?? null)) return null;
  if (v.sourceUrl !== undefined && typeof v.sourceUrl !== "string") return null;
  const file: AudioFile = {
    path: v.path,
    name: v.name,
    size: v.size,
    durationSeconds: (v.durationSeconds ?? null) as number | null,
    modifiedMs: (v.modifiedMs ?? null) as number | null,
  };
  if (typeof v.sourceUrl === "string") file.sourceUrl = v.sourceUrl;
  return file;
}

function purposeOf(v: unknown): Purpose | null {
  if (!isRecord(v)) return null;
  const kind = v.kind ?? null;
  const instruction = v.instruction ?? "";
  const scriptOnly = v.scriptOnly ?? false;
  if ((kind !== null && typeof kind !== "string") || typeof instruction !== "string" || typeof scriptOnly !== "boolean") return null;
  return { kind, instruction, scriptOnly };
}

/** The stored job, "unreadable" for text that is not JSON, "ill-typed" for JSON of the wrong shape. */
export function readStoredJob(text: string | null): StoredJob | null | "unreadable" | "ill-typed" {
  if (text === null) return null;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return "unreadable";
  }
  if (!isRecord(v)) return "ill-typed";
  const file = audioFileOf(v.file);
  const followUp = purposeOf(v.followUp);
  if (
    typeof v.jobId !== "string" ||
    v.jobId === "" ||
    !file ||
    !followUp ||
    typeof v.language !== "string" ||
    !LANGUAGES.includes(v.language) ||
    typeof v.translate !== "boolean" ||
    typeof v.startedAtMs !== "number" ||
    !Number.isFinite(v.startedAtMs)
  )
    return "ill-typed";
  return { jobId: v.jobId, file, language: v.language as FileLanguage, translate: v.translate, startedAtMs: v.startedAtMs, followUp };
}

/** When the recording began: now for fetched audio, else the file's time less its duration. */
export function jobStartMs(file: AudioFile, now: number): number {
  if (file.sourceUrl) return now;
  const modified = finite(file.modifiedMs) ?? now;
  return modified - (finite(file.durationSeconds) ?? 0) * 1000;
}

type Summarize = FileJobBridge["summarizeSegments"];

/** The whole transcript at once; when that fails on a long one, in chunks, each given the summary so far. */
export async function summarizeLines(summarize: Summarize, lines: TranscriptSegment[], source: string, alive: () => boolean): Promise<MeetingSummary> {
  try {
    return await summarize(lines, undefined, source);
  } catch (error) {
    if (lines.length <= SUMMARY_CHUNK || !alive()) throw error;
  }
  let summary: MeetingSummary | undefined;
  for (let at = 0; at < lines.length; at += SUMMARY_CHUNK) {
    summary = await summarize(lines.slice(at, at + SUMMARY_CHUNK), summary ?? null, source);
    if (!alive()) throw new Error("stale");
  }
  return summary as MeetingSummary;
}

// Thrown where a step finds its generation old: the step stops without touching anything.
class Stale extends Error {}
// A note that could not be stored: its job stays stored (and "Thử lại" saves the note again).
class SaveFailed extends Error {}

const RUNNING = new Set<FileJobPhaseName>(["fetching", "uploading", "processing", "summarizing", "writing"]);

// One start of a job, from `file_job_start` to the stored job. A cancel or any newer action before
// the job is stored cancels the job on the backend: a job nobody waits for would still be charged.
interface StartFlow {
  generation: number;
  jobId: string | null;
  cancelled: boolean;
  stored: boolean;
}

/** A job page with nothing chosen yet. */
export function idleState(followUp: Purpose): FileJobState {
  return {
    phase: "idle",
    file: null,
    language: "auto",
    translate: true,
    progress: 0,
    error: "",
    noteId: null,
    charged: null,
    linkProgress: null,
    followUp,
    written: false,
    preview: null,
    generation: 0,
    link: "",
  };
}

export function createFileJobController(deps: FileJobDeps): FileJobController {
  const { bridge, storage, timers, host } = deps;
  const followUp = purposeOnOpen(storage.read(FOLLOW_UP_KEY));
  let state = idleState(followUp);
  const listeners = new Set<() => void>();
  const waits = new Set<unknown>();
  let flow: StartFlow | null = null;
  // The job whose status loop runs, with its generation: the only stored job a cancel may end.
  let looping: { jobId: string; generation: number } | null = null;
  // A note whose save failed, with its job: "Thử lại" saves it again instead of paying again, and
  // a new start saves it first, so its paid transcript is neither lost nor its stored job replaced.
  let unsaved: { job: StoredJob; note: Note } | null = null;
  let initialised = false;

  const set = (changes: Partial<FileJobState>) => {
    state = { ...state, ...changes };
    for (const listener of [...listeners]) listener();
  };
  const newGeneration = (): number => {
    const generation = state.generation + 1;
    set({ generation });
    // The start flow of an older generation will never store its job.
    if (flow && !flow.stored) cancelFlow(flow);
    return generation;
  };
  const current = (generation: number) => () => state.generation === generation;
  const check = (generation: number) => {
    if (state.generation !== generation) throw new Stale();
  };
  const wait = (ms: number) =>
    new Promise<void>((resolve) => {
      const handle = timers.setTimeout(() => {
        waits.delete(handle);
        resolve();
      }, ms);
      waits.add(handle);
    });

  const refresh = () => {
    try {
      void Promise.resolve(host.refreshAccount()).catch(() => undefined);
    } catch {
      // The balance is shown again at the next refresh.
    }
  };
  const sendCancel = (jobId: string) => {
    bridge
      .fileJobCancel(jobId)
      .catch(() => undefined)
      .then(refresh);
  };
  function cancelFlow(f: StartFlow) {
    if (f.cancelled) return;
    f.cancelled = true;
    if (f.jobId !== null) sendCancel(f.jobId);
    // Without an id yet, the flow cancels the job as soon as `file_job_start` answers.
  }

  const storedJob = (): StoredJob | null => {
    const read = readStoredJob(storage.read(JOB_KEY));
    return typeof read === "string" ? null : read;
  };
  const storeJob = (job: StoredJob) => storage.write(JOB_KEY, JSON.stringify(job));
  // Removes the stored job only when it is this one: a failing older flow must not drop a newer job.
  const forgetJob = (jobId: string) => {
    if (storedJob()?.jobId === jobId) storage.remove(JOB_KEY);
  };

  const signedIn = () => bridge.accountSignedIn().then((v) => v === true, () => false);

  // ---- the job ---------------------------------------------------------------------------------

  async function runStart(file: AudioFile, before: number) {
    if (!(await signedIn())) {
      if (state.generation !== before) return;
      host.requestSignIn();
      set({ phase: "picked" });
      return;
    }
    if (state.generation !== before) return;
    if (!startable(file.durationSeconds)) {
      set({ phase: "picked" });
      return;
    }
    const generation = newGeneration();
    set({ error: "", progress: 0, written: false, preview: null, noteId: null, charged: null, phase: "uploading" });
    if (unsaved) {
      const pending = unsaved;
      try {
        await storeNote(pending.job, { ...pending.note, updatedAt: new Date(deps.now()).toISOString() }, generation);
      } catch (error) {
        if (error instanceof Stale || state.generation !== generation) return;
        fail(errorText(error), file);
        return;
      }
    }
    const f: StartFlow = { generation, jobId: null, cancelled: false, stored: false };
    flow = f;
    const language = state.language;
    const job: Omit<StoredJob, "jobId"> = {
      file,
      language,
      translate: state.translate && language !== "vi",
      startedAtMs: jobStartMs(file, deps.now()),
      followUp: state.followUp,
    };
    try {
      const started = await bridge.fileJobStart(file.name, finite(file.durationSeconds), "file");
      const jobId = isRecord(started) && typeof started.job_id === "string" && started.job_id !== "" ? started.job_id : null;
      if (jobId === null) throw "job_missing";
      f.jobId = jobId;
      if (f.cancelled) {
        sendCancel(jobId);
        return;
      }
      refresh();
      await bridge.fileJobUpload(jobId, file.path, language, job.translate, (percent) => {
        if (state.generation === generation && typeof percent === "number" && Number.isFinite(percent))
          set({ progress: Math.max(0, Math.min(100, Math.round(percent))) });
      });
      check(generation);
      if (f.cancelled) return;
      const stored: StoredJob = { jobId, ...job };
      storeJob(stored);
      f.stored = true;
      if (flow === f) flow = null;
      await statusLoop(stored, generation);
    } catch (error) {
      if (!f.stored) {
        if (f.jobId !== null && !f.cancelled) {
          f.cancelled = true;
          sendCancel(f.jobId);
        }
        if (flow === f) flow = null;
        // Nothing of this flow was stored, so nothing of it is removed.
      }
      if (error instanceof Stale || state.generation !== generation) return;
      fail(errorText(error), file);
    }
  }

  function fail(error: string, file: AudioFile) {
    set({ phase: "error", error: fileErrorMessage(error, file.durationSeconds) });
  }

  async function resume(job: StoredJob) {
    const generation = newGeneration();
    unsaved = null;
    set({
      file: job.file,
      language: job.language,
      translate: job.translate,
      // The running texts speak of this job's purpose, not of the one chosen since.
      followUp: job.followUp,
      error: "",
      progress: 100,
      noteId: null,
      charged: null,
      written: false,
      preview: null,
    });
    try {
      await statusLoop(job, generation);
    } catch (error) {
      if (error instanceof Stale || state.generation !== generation) return;
      fail(errorText(error), job.file);
    }
  }

  // Runs until the job's note is saved; throws the failure, whose caller shows it. A failure
  // removes the stored job, but a failed save does not: the transcript is paid for.
  async function statusLoop(job: StoredJob, generation: number) {
    set({ phase: "processing" });
    const loop = { jobId: job.jobId, generation };
    looping = loop;
    let answer: FileJobStatus | null;
    try {
      for (;;) {
        try {
          answer = await bridge.fileJobStatus(job.jobId);
        } catch (error) {
          check(generation);
          if (!PASSING_FAILURES.has(errorText(error))) throw error;
          await wait(STATUS_EVERY_MS);
          check(generation);
          continue;
        }
        check(generation);
        const status = isRecord(answer) ? answer.status : undefined;
        if (status === "completed" || status === "failed") break;
        await wait(STATUS_EVERY_MS);
        check(generation);
      }
      const done = answer as FileJobStatus;
      if (done.status === "failed") throw typeof done.error === "string" && done.error !== "" ? done.error : "transcription_failed";
      set({ charged: finite(done.charged_seconds) });
      refresh();
      set({ phase: "summarizing" });
      const transcript = transcriptFromTokens(done.tokens, job.startedAtMs);
      if (transcript.segments.length === 0) throw NO_SPEECH;
      const createdAt = new Date(job.startedAtMs).toISOString();
      set({ preview: { segments: transcript.segments, translations: transcript.translations, createdAt } });
      const note = await noteOf(job, done, transcript, generation);
      check(generation);
      await save(job, note, generation);
    } catch (error) {
      if (!(error instanceof Stale) && !(error instanceof SaveFailed)) forgetJob(job.jobId);
      throw error;
    } finally {
      if (looping === loop) looping = null;
    }
  }

  async function noteOf(job: StoredJob, done: FileJobStatus, transcript: FileTranscript, generation: number): Promise<Note> {
    const { file, followUp } = job;
    let summary: MeetingSummary | null = null;
    let summaryText = "";
    if (!followUp.scriptOnly) {
      try {
        summary = await summarizeLines(bridge.summarizeSegments, transcript.segments, sourceDescription(file), current(generation));
        summaryText = structuredToPlainText(summary);
      } catch {
        summary = null;
        summaryText = SUMMARY_FALLBACK;
      }
      check(generation);
    }
    const summaryTitle = !file.sourceUrl && summary && typeof summary.title === "string" ? summary.title.trim() : "";
    const note: Note = {
      id: deps.newId(),
      title: summaryTitle || withoutExtension(file.name),
      groupID: null,
      source: file.sourceUrl ? "link" : "file",
      createdAt: new Date(job.startedAtMs).toISOString(),
      updatedAt: new Date(deps.now()).toISOString(),
      duration: finite(done.audio_seconds) ?? finite(file.durationSeconds) ?? 0,
      summary: summaryText,
      transcriptSegments: transcript.segments,
      translations: transcript.translations.map((p) => ({ entryIds: p.entryIds, text: p.translatedText })),
      transcript: noteTranscript(file, transcript),
    };
    if (!followUp.scriptOnly && summary) note.structuredSummary = summary;
    return note;
  }

  // Puts the note on disk, then lets its job go; on failure the job stays stored and the note waits.
  async function storeNote(job: StoredJob, note: Note, generation: number) {
    try {
      await host.notesLoaded();
    } catch (error) {
      check(generation);
      unsaved = { job, note };
      throw new SaveFailed(errorText(error));
    }
    check(generation);
    const failure = await host.addNote(note);
    check(generation);
    if (failure !== null) {
      unsaved = { job, note };
      throw new SaveFailed(failure);
    }
    unsaved = null;
    // The note is on disk: nothing is left to cancel.
    if (looping?.jobId === job.jobId) looping = null;
    forgetJob(job.jobId);
    bridge.fileJobCleanup(job.jobId).catch(() => undefined);
  }

  async function save(job: StoredJob, note: Note, generation: number) {
    await storeNote(job, note, generation);
    set({ noteId: note.id });
    const { followUp } = job;
    if (!followUp.scriptOnly && followUp.kind !== null && purposeValid(followUp)) {
      set({ phase: "writing" });
      // A failed writing leaves its error with the documents store, which the page shows.
      const written = await host.writeDocument(note.id, { kind: followUp.kind, length: "medium", instruction: followUp.instruction }).then(
        (id) => id !== undefined,
        () => false,
      );
      check(generation);
      set({ written });
    }
    set({ phase: "done" });
  }

  async function retrySave(saved: { job: StoredJob; note: Note }) {
    const generation = newGeneration();
    set({ error: "", phase: "summarizing", followUp: saved.job.followUp });
    try {
      await save(saved.job, { ...saved.note, updatedAt: new Date(deps.now()).toISOString() }, generation);
    } catch (error) {
      if (error instanceof Stale || state.generation !== generation) return;
      fail(errorText(error), saved.job.file);
    }
  }

  // ---- downloads -------------------------------------------------------------------------------

  const saveText = async (fileName: string, text: string): Promise<string | null> => {
    const path = await bridge.saveExport(fileName, base64OfText(text));
    if (typeof path === "string" && path !== "") await bridge.revealFile(path).catch(() => undefined);
    return typeof path === "string" && path !== "" ? path : null;
  };

  const actions: FileJobActions = {
    async pick() {
      if (RUNNING.has(state.phase)) return;
      try {
        const file = await bridge.pickAudioFile();
        if (!file || RUNNING.has(state.phase)) return;
        set({ file, phase: "picked", error: "", noteId: null, charged: null, written: false, preview: null, progress: 0, linkProgress: null, link: "" });
      } catch (error) {
        if (RUNNING.has(state.phase)) return;
        set({ error: errorText(error), phase: state.file ? "picked" : "error" });
      }
    },

    async fetchLink(link: string) {
      const url = link.trim();
      if (state.phase === "fetching" || url === "" || !purposeValid(state.followUp)) return;
      const before = state.generation;
      if (!(await signedIn())) {
        if (state.generation === before) host.requestSignIn();
        return;
      }
      if (state.generation !== before) return;
      const generation = newGeneration();
      set({ error: "", noteId: null, charged: null, file: null, linkProgress: null, preview: null, written: false, progress: 0, phase: "fetching", link: url });
      let file: AudioFile;
      try {
        file = await bridge.fetchLinkAudio(url, (item) => {
          if (state.generation === generation) set({ linkProgress: item });
        });
      } catch (error) {
        if (state.generation !== generation) return;
        const text = errorText(error);
        if (text === "cancelled") set({ phase: "idle", linkProgress: null });
        else set({ phase: "error", error: linkErrorMessage(text) });
        return;
      }
      if (state.generation !== generation) return;
      set({ file });
      await runStart(file, generation);
    },

    cancelLink() {
      newGeneration();
      bridge.cancelLinkAudio().catch(() => undefined);
      // The fetched audio may already be in while the sign-in is asked: it goes with the link.
      set({ phase: "idle", linkProgress: null, link: "", file: null });
    },

    async start() {
      const { file, phase } = state;
      if (!file || (phase !== "picked" && phase !== "error")) return;
      if (!purposeValid(state.followUp)) return;
      // The failed save's file is still the one shown: save that note again rather than pay again.
      // With another file, the new start saves it first.
      if (unsaved && unsaved.job.file === file) {
        await retrySave(unsaved);
        return;
      }
      await runStart(file, state.generation);
    },

    cancel() {
      const active = flow;
      const running = looping && looping.generation === state.generation ? looping.jobId : null;
      newGeneration(); // cancels a job whose upload has not finished
      if (active) cancelFlow(active);
      // Only the job this page is waiting for: a stored job of an earlier flow (a note whose save
      // failed) is paid for and still to be saved.
      if (running !== null) {
        sendCancel(running);
        forgetJob(running);
      }
      set({ phase: state.file ? "picked" : "idle", progress: 0 });
    },

    reset() {
      newGeneration();
      set({ file: null, phase: "idle", error: "", noteId: null, charged: null, written: false, preview: null, progress: 0, linkProgress: null, link: "" });
    },

    setLanguage(language) {
      if (LANGUAGES.includes(language)) set({ language });
    },
    setTranslate(translate) {
      set({ translate });
    },
    setFollowUp(purpose) {
      const p: Purpose = { kind: purpose.kind ?? null, instruction: purpose.instruction ?? "", scriptOnly: purpose.scriptOnly === true };
      set({ followUp: p });
      storage.write(FOLLOW_UP_KEY, storedPurpose(p));
    },

    downloadTranscript: (note) => saveText(transcriptFileName(note.title), note.transcript ?? ""),
    downloadSubtitles: (note, mode) => saveText(subtitleFileName(note.title, mode), subtitles(note, mode)),
    async download(note) {
      // A cancelled first dialog means the user does not want the files now.
      if ((await actions.downloadTranscript(note)) === null) return;
      if ((note.transcriptSegments?.length ?? 0) > 0) await actions.downloadSubtitles(note, offersTranslatedSubtitles(note) ? "bilingual" : "source");
    },
  };

  return {
    ...actions,
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    init() {
      if (initialised || !deps.desktop) return;
      initialised = true;
      const read = readStoredJob(storage.read(JOB_KEY));
      if (read === "ill-typed") storage.remove(JOB_KEY);
      if (read === null || typeof read === "string") return;
      void resume(read);
    },
    dispose() {
      initialised = false;
      for (const handle of waits) timers.clearTimeout(handle);
      waits.clear();
      // Stops every running step; a stored job stays stored and resumes at the next start.
      const active = flow;
      set({ generation: state.generation + 1 });
      if (active && !active.stored) cancelFlow(active);
      flow = null;
    },
  };
}
