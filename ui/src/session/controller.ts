// The recording session controller: starts the speech worker, starts and stops capture, turns the
// worker's messages into the live transcript and its translations, keeps the running summary, writes
// a crash-safe draft and stores the finished session as a note. Plain TypeScript, given the bridge,
// the clock and the timers, so every rule can be checked without rendering.
import type { ChatMessage, MeetingSummary, Note } from "../lib/note-record";
import {
  automaticMeetingTitle,
  emptyStructuredSummary,
  interpreterNote,
  meetingNote,
  segmentFromEntry,
  structuredToPlainText,
} from "../notes";
import type { Bridge, Unsubscribe } from "../shell/bridge";
import { draftSignature } from "./draft";
import type {
  AudioSource,
  InterimLine,
  LiveEntry,
  SourceChoice,
  SourceLanguage,
  StopOptions,
  SummaryCadence,
  SystemAudioIssue,
  TranslationBlock,
} from "./session-model";
import { audioIssueText, flag, number, sourceName, speakerOf, text, usableMessage, words, type Message } from "./worker-message";

export const DRAFT_EVERY_MS = 10_000;
export const PARAGRAPH_QUIET_MS = 4_000;
export const PARAGRAPH_LATEST_MS = 20_000;
export const PARAGRAPH_WORDS = 80;
export const DUPLICATE_MIN_WORDS = 8;
export const DUPLICATE_WINDOW_MS = 90_000;
export const DUPLICATE_LOOKBACK = 20;
export const LISTENING_VI_KEEP = 8;
export const DIARIZATION_WAIT_MS = 10_000;

const SOURCE_LANGUAGE_KEY = "sourceLanguage";
const TRANSLATE_FOREIGN_KEY = "translateForeign";

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

/** The notes list as the session uses it: shown at once, stored on request. */
export interface NoteSide {
  list(): Note[];
  /** Replaces the list without storing it. */
  show(notes: Note[]): void;
  /** Replaces the list and stores it; true once stored. A failure sets the status with `failure`. */
  store(notes: Note[], failure: string): Promise<boolean>;
  setSaving(id: string, folder: string): void;
  saving(): { id: string; folder: string };
}

/** A model of another feature that may take a worker message before the session sees it. */
export interface MessageTaker {
  handle(message: Message): boolean;
}

export interface SessionDeps {
  bridge: Pick<
    Bridge,
    | "accountSignedIn"
    | "startWorker"
    | "sendWorker"
    | "startCapture"
    | "stopCapture"
    | "setMicrophone"
    | "setSystemAudio"
    | "saveDraft"
    | "clearDraft"
    | "summarizeSegments"
    | "suggestTitle"
    | "translateParagraph"
    | "onWorker"
    | "onStatus"
    | "onMicrophoneSilent"
    | "onAudioSourceStatus"
  >;
  desktop: boolean;
  now(): number;
  timers: Timers;
  newId(): string;
  readKey(key: string): string | null;
  writeKey(key: string, value: string): void;
  notes: NoteSide;
  requestSignIn(): void;
  sendMicGate(): void;
  /** Called for every current transcript and interim line (the meeting guard). */
  heard(): void;
  /** The models offered each worker message first, in order; those not part of the build are absent. */
  takers(): MessageTaker[];
  /** The live chat: reset with each meeting, its messages saved with the meeting's note. */
  liveChat?: { messages(): ChatMessage[]; reset(): void };
}

export interface SessionState {
  status: string;
  startError: string;
  ready: boolean;
  signedIn: boolean;
  pendingStart: boolean;
  busy: boolean;
  starting: boolean;
  stopping: boolean;
  capturing: boolean;
  meetingMode: boolean;
  meetingActive: boolean;
  generation: number;
  meetingCounter: number;
  sourceLanguage: SourceLanguage;
  translateForeign: boolean;
  audioInput: SourceChoice;
  lastStartSource: SourceChoice;
  microphoneOn: boolean;
  systemAudioOn: boolean;
  microphoneSilent: boolean;
  systemAudioIssue: SystemAudioIssue | null;
  audioLevels: { microphone: number; system: number };
  recognitionSources: Partial<Record<AudioSource, string>>;
  switching: boolean;
  paused: boolean;
  openPause: { startMs: number; microphone: boolean; system: boolean } | null;
  pauses: Array<{ startMs: number; endMs: number }>;
  entries: LiveEntry[];
  interimTranscripts: InterimLine[];
  translationBlocks: TranslationBlock[];
  structuredSummary: MeetingSummary;
  overallSummary: string;
  summaryStatus: string;
  summarisedCount: number;
  summaryInFlight: boolean;
  lastSummaryTime: number;
  meetingStartedAt: number;
  summaryCadence: SummaryCadence;
  cadenceValue: number;
  translatedIndex: number;
  previousParagraph: string;
  liveTranslationMode: boolean;
  interpretingSession: { startedAt: number; firstEntry: number } | null;
  diarizationStatus: string;
  diarizationReady: boolean;
  recognisingNotice: boolean;
  vietnameseASRStatus: string;
  translationStatus: string;
  suggestedTitle: string;
  titlePending: boolean;
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : String(error));

export function storedLanguage(value: string | null): SourceLanguage {
  return value === "vi" || value === "en" || value === "zh" ? value : "auto";
}

function initialState(deps: SessionDeps): SessionState {
  const now = deps.now();
  return {
    status: "Đang khởi động…",
    startError: "",
    ready: false,
    signedIn: false,
    pendingStart: false,
    busy: false,
    starting: false,
    stopping: false,
    capturing: false,
    meetingMode: false,
    meetingActive: false,
    generation: 0,
    meetingCounter: 0,
    sourceLanguage: storedLanguage(deps.readKey(SOURCE_LANGUAGE_KEY)),
    translateForeign: deps.readKey(TRANSLATE_FOREIGN_KEY) !== "false",
    audioInput: "both",
    lastStartSource: "both",
    microphoneOn: false,
    systemAudioOn: false,
    microphoneSilent: false,
    systemAudioIssue: null,
    audioLevels: { microphone: 0, system: 0 },
    recognitionSources: {},
    switching: false,
    paused: false,
    openPause: null,
    pauses: [],
    entries: [],
    interimTranscripts: [],
    translationBlocks: [],
    structuredSummary: emptyStructuredSummary(),
    overallSummary: "",
    summaryStatus: "Bản tóm tắt sẽ xuất hiện sau câu nói đầu tiên.",
    summarisedCount: 0,
    summaryInFlight: false,
    lastSummaryTime: now,
    meetingStartedAt: now,
    summaryCadence: "words",
    cadenceValue: 150,
    translatedIndex: 0,
    previousParagraph: "",
    liveTranslationMode: false,
    interpretingSession: null,
    diarizationStatus: "Đang kiểm tra nhận diện người nói…",
    diarizationReady: false,
    recognisingNotice: false,
    vietnameseASRStatus: "Đang chuẩn bị nhận diện…",
    translationStatus: "Đang chuẩn bị dịch",
    suggestedTitle: "",
    titlePending: false,
  };
}

export type SessionController = ReturnType<typeof createSessionController>;

export function createSessionController(deps: SessionDeps) {
  const { bridge, timers } = deps;
  let state = initialState(deps);
  const listeners = new Set<() => void>();
  const set = (patch: Partial<SessionState>) => {
    state = { ...state, ...patch };
    for (const l of listeners) l();
  };
  const s = () => state;

  // Kept outside the shown state: nothing on screen depends on them.
  let languageById = new Map<string, string>();
  let speakerById = new Map<string, string>();
  let chain: Promise<unknown> = Promise.resolve();
  let quietTimer: unknown = null;
  let latestTimer: unknown = null;
  let pendingDiarization: { id: string; resolve(): void } | null = null;
  let draftId = "";
  let draftTimer: unknown = null;
  let lastDraftSignature: string | null = null;
  const subscriptions: Array<Promise<Unsubscribe>> = [];
  let disposed = false;

  const spokenLanguage = () => (s().sourceLanguage === "auto" ? "vi" : s().sourceLanguage);
  const translationWanted = () => s().sourceLanguage !== "vi" && (!s().meetingMode || s().translateForeign);
  const isCurrent = (m: Message) => number(m, "generation") === s().generation;
  const nowIso = () => new Date(deps.now()).toISOString();

  // ---- start-up ------------------------------------------------------------------------------

  function init() {
    if (!deps.desktop) {
      set({ status: "Hãy mở ứng dụng Quorvane để sử dụng" });
      return;
    }
    const worker = bridge.onWorker((m) => dispatch(m));
    const status = bridge.onStatus((t) => onWorkerStatus(t));
    subscriptions.push(worker, status);
    subscriptions.push(bridge.onMicrophoneSilent((silent) => set({ microphoneSilent: silent === true })));
    subscriptions.push(bridge.onAudioSourceStatus((st) => onAudioSourceStatus(st as unknown)));
    bridge.accountSignedIn().then(
      (yes) => set(yes === true ? { signedIn: true, status: "Sẵn sàng sử dụng" } : { signedIn: false, status: "Bấm Đăng nhập ở góc trái dưới để bắt đầu" }),
      () => set({ signedIn: false, status: "Đang chuẩn bị nhận diện…" }),
    );
    Promise.all([worker, status]).then(
      () => {
        if (disposed) return;
        bridge.startWorker().catch(() => set({ status: "Không khởi động được dịch vụ nhận diện" }));
      },
      () => set({ status: "Không khởi động được dịch vụ nhận diện" }),
    );
  }

  function dispose() {
    disposed = true;
    for (const sub of subscriptions) sub.then((off) => off(), () => undefined);
    subscriptions.length = 0;
    clearTranslationTimers();
    stopDraftTimer();
    listeners.clear();
  }

  function onWorkerStatus(value: unknown) {
    const t = typeof value === "string" ? value : "";
    const lower = t.toLowerCase();
    const has = (...parts: string[]) => parts.some((p) => lower.includes(p));
    const status = has("loading") ? "Đang khởi động…" : has("closed", "exited") ? "Đã dừng" : has("failed", "missing") ? "Không thể khởi động" : t;
    const patch: Partial<SessionState> = { status };
    if (has("loading", "exited", "closed", "failed", "missing")) patch.ready = false;
    if (has("exited", "closed", "failed", "missing")) Object.assign(patch, { pendingStart: false, busy: false });
    set(patch);
  }

  function onAudioSourceStatus(value: unknown) {
    if (value === null || typeof value !== "object") return;
    const m = value as Message;
    const source = text(m, "source");
    const st = text(m, "state");
    if (st === "level") {
      if (source !== "microphone" && source !== "system") return;
      const level = Math.min(1, Math.max(0, number(m, "level") ?? 0));
      const patch: Partial<SessionState> = { audioLevels: { ...s().audioLevels, [source]: level } };
      if (level > 0.00001 && s().recognitionSources[source] === undefined)
        patch.status = "● Đã nhận âm thanh · đang kết nối nhận diện…";
      set(patch);
      return;
    }
    const message = text(m, "message") ?? "";
    if (source === "system") {
      if (st === "active") return set({ systemAudioIssue: null });
      const patch: Partial<SessionState> = { systemAudioIssue: { kind: st ?? "", message } };
      if (st === "error") Object.assign(patch, sourceOff("system"), { status: message });
      return set(patch);
    }
    if (st === "error") set({ ...sourceOff("microphone"), status: message });
  }

  // The model's state of one source switched off by an error.
  function sourceOff(source: AudioSource): Partial<SessionState> {
    const recognitionSources = { ...s().recognitionSources };
    delete recognitionSources[source];
    return {
      ...(source === "system" ? { systemAudioOn: false } : { microphoneOn: false }),
      audioLevels: { ...s().audioLevels, [source]: 0 },
      recognitionSources,
    };
  }

  // ---- worker messages -----------------------------------------------------------------------

  function dispatch(value: unknown) {
    const m = usableMessage(value);
    if (!m) return;
    for (const taker of deps.takers()) if (taker.handle(m)) return;
    switch (m.type) {
      case "speaker_rename":
        return onSpeakerRename(m);
      case "diarization_status":
        return set({ diarizationReady: flag(m, "ready") ?? false, diarizationStatus: text(m, "message") ?? "" });
      case "speaker_update":
        return onSpeakerUpdate(m);
      case "diarization_finished":
        if (pendingDiarization && text(m, "id") === pendingDiarization.id) pendingDiarization.resolve();
        return;
      case "connected":
        return onConnected();
      case "transcript":
        return onTranscript(m);
      case "transcript_interim":
        return onInterim(m);
      case "transcript_retract":
        return onRetract(m);
      case "translation_mode":
        return onTranslationMode(m);
      case "asr_status":
        return onAsrStatus(m);
      case "live_translation":
        return onLiveTranslation(m);
      case "warning":
      case "error":
        return set({ recognisingNotice: true, status: audioIssueText(text(m, "message")) });
    }
  }

  function onConnected() {
    set({ ready: true, status: "Sẵn sàng sử dụng", vietnameseASRStatus: "Nhận diện sẵn sàng" });
    deps.sendMicGate();
    if (s().pendingStart) {
      set({ pendingStart: false, busy: false });
      void startMeeting(s().lastStartSource);
    }
  }

  function onSpeakerRename(m: Message) {
    const previous = text(m, "previous");
    const speaker = text(m, "speaker");
    if (!isCurrent(m) || previous === undefined || speaker === undefined) return;
    for (const [id, name] of speakerById) if (name === previous) speakerById.set(id, speaker);
    set({
      entries: s().entries.map((e) => (e.speaker === previous ? { ...e, speaker } : e)),
      interimTranscripts: s().interimTranscripts.map((l) => (l.speaker === previous ? { ...l, speaker } : l)),
    });
  }

  function onSpeakerUpdate(m: Message) {
    const id = text(m, "id");
    if (!isCurrent(m) || id === undefined) return;
    const speaker = speakerOf(m);
    const provisional = flag(m, "speaker_provisional");
    set({ entries: s().entries.map((e) => (e.id === id ? { ...e, speaker, speakerProvisional: provisional } : e)) });
  }

  function record(m: Message, id: string, language: string | undefined) {
    if (language) languageById.set(id, language);
    const speaker = speakerOf(m);
    if (speaker !== undefined && id !== "") speakerById.set(id, speaker);
  }

  function isRepeat(value: string): boolean {
    if (words(value).length < DUPLICATE_MIN_WORDS) return false;
    const folded = value.toLocaleLowerCase("vi-VN");
    const now = deps.now();
    return s()
      .entries.slice(-DUPLICATE_LOOKBACK)
      .some((e) => now - Date.parse(e.timestamp) < DUPLICATE_WINDOW_MS && e.sourceText.toLocaleLowerCase("vi-VN") === folded);
  }

  function onTranscript(m: Message) {
    const value = text(m, "text");
    if (!(s().capturing || s().meetingMode) || !isCurrent(m) || !value) return;
    deps.heard();
    const source = text(m, "source") ?? "system";
    const interimTranscripts = s().interimTranscripts.filter((l) => l.source !== source);
    if (s().meetingMode && isRepeat(value)) return set({ interimTranscripts });
    const language = text(m, "language") || spokenLanguage();
    const id = text(m, "id") ?? deps.newId();
    record(m, text(m, "id") ?? "", language);
    const startedAt = number(m, "started_at") ?? deps.now() / 1000;
    const entry: LiveEntry = {
      id,
      timestamp: new Date(startedAt * 1000).toISOString(),
      sourceText: value,
      rawText: text(m, "raw_text") ?? value,
      audioSource: source,
      translatedText: "",
      startedAt,
      endedAt: number(m, "ended_at"),
      generation: s().generation,
      speaker: speakerOf(m),
      speakerProvisional: flag(m, "speaker_provisional"),
      language,
    };
    let entries = [...s().entries, entry];
    let interpretingSession = s().interpretingSession;
    if (!s().meetingMode && s().sourceLanguage === "vi" && entries.length > LISTENING_VI_KEEP) {
      // Entries dropped from the front move the listening session's first entry with them, or its
      // note would start past the end of the list.
      const dropped = entries.length - LISTENING_VI_KEEP;
      entries = entries.slice(dropped);
      if (interpretingSession)
        interpretingSession = { ...interpretingSession, firstEntry: Math.max(0, interpretingSession.firstEntry - dropped) };
    }
    set({ entries, interimTranscripts, interpretingSession });
    if (language === "vi" || !translationWanted()) {
      if (s().meetingMode) void summaryStep(s().summarisedCount === 0);
      return;
    }
    if (s().liveTranslationMode && s().meetingMode) void summaryStep(s().summarisedCount === 0);
    scheduleParagraph();
  }

  function onInterim(m: Message) {
    const value = text(m, "text");
    if (!s().capturing || !isCurrent(m) || !value) return;
    deps.heard();
    const source = text(m, "source") ?? "system";
    const patch: Partial<SessionState> = {};
    if (s().recognisingNotice) Object.assign(patch, { recognisingNotice: false, status: `● Đang nhận diện ${sourceName(source)}` });
    const id = text(m, "id") ?? `${s().generation}:${source}`;
    record(m, text(m, "id") ?? "", text(m, "language"));
    const line: InterimLine = { id, text: value, source, startedAt: number(m, "started_at") ?? deps.now() / 1000, speaker: speakerOf(m) };
    patch.interimTranscripts = [...s().interimTranscripts.filter((l) => l.source !== source), line];
    set(patch);
  }

  function onRetract(m: Message) {
    const id = text(m, "id");
    if (!isCurrent(m) || id === undefined) return;
    set({
      interimTranscripts: s().interimTranscripts.filter((l) => l.id !== id),
      translationBlocks: s().translationBlocks.filter((b) => b.id !== id),
    });
  }

  function onTranslationMode(m: Message) {
    if (!isCurrent(m)) return;
    const live = flag(m, "live") ?? false;
    const language = s().sourceLanguage;
    let translationStatus: string;
    if (language !== "vi" && !translationWanted()) translationStatus = "Đã tắt dịch tiếng nước ngoài";
    else if (live) translationStatus = language === "auto" ? "Dịch trực tiếp · tự động nhận diện → Việt" : "Dịch trực tiếp · Anh/Trung → Việt";
    else translationStatus = language === "vi" ? "Không cần dịch" : "Dịch theo đoạn";
    set({ liveTranslationMode: live, translationStatus });
  }

  function onAsrStatus(m: Message) {
    const source = text(m, "source");
    const st = text(m, "state");
    if (!isCurrent(m) || source === undefined || st === undefined) return;
    const name = sourceName(source);
    const patch: Partial<SessionState> = { recognitionSources: { ...s().recognitionSources, [source]: st } };
    if (st === "connecting") patch.status = `● Đã nhận ${name} · đang kết nối nhận diện…`;
    else if (st === "connected") patch.status = `● Đang nhận diện ${name}`;
    else if (st === "reconnecting") patch.status = `Mất kết nối nhận diện ${name} · đang kết nối lại…`;
    set(patch);
  }

  function onLiveTranslation(m: Message) {
    const id = text(m, "id");
    const value = text(m, "text");
    if (!(s().capturing || s().meetingMode) || !isCurrent(m) || id === undefined || value === undefined) return;
    if (languageById.get(id) === "vi" || !translationWanted()) return;
    const startedAt = number(m, "started_at");
    const block: TranslationBlock = {
      id,
      entryIds: [id],
      sourceText: "",
      translatedText: value,
      createdAt: startedAt !== undefined ? new Date(startedAt * 1000).toISOString() : nowIso(),
      pending: flag(m, "final") !== true,
      kind: "live",
    };
    set({
      translationStatus: "Dịch trực tiếp · đang dịch sang tiếng Việt",
      translationBlocks: [...s().translationBlocks.filter((b) => b.id !== id), block],
    });
  }

  // ---- paragraph translation -----------------------------------------------------------------

  function clearTranslationTimers() {
    if (quietTimer !== null) timers.clearTimeout(quietTimer);
    if (latestTimer !== null) timers.clearTimeout(latestTimer);
    quietTimer = latestTimer = null;
  }

  const waitingEntries = () => s().entries.slice(s().translatedIndex).filter((e) => e.language !== "vi");

  function scheduleParagraph() {
    if (!translationWanted()) return;
    const waiting = waitingEntries();
    if (waiting.length === 0) return;
    if (latestTimer === null)
      latestTimer = timers.setTimeout(() => {
        latestTimer = null;
        void translateParagraph();
      }, PARAGRAPH_LATEST_MS);
    if (quietTimer !== null) timers.clearTimeout(quietTimer);
    quietTimer = timers.setTimeout(() => {
      quietTimer = null;
      void translateParagraph();
    }, PARAGRAPH_QUIET_MS);
    if (waiting.reduce((n, e) => n + words(e.sourceText).length, 0) >= PARAGRAPH_WORDS) void translateParagraph();
  }

  /** Hands the waiting foreign entries to translation; resolves when this paragraph is done. */
  function translateParagraph(): Promise<unknown> {
    if (!translationWanted()) return chain;
    clearTranslationTimers();
    const waiting = waitingEntries();
    set({ translatedIndex: s().entries.length });
    if (waiting.length === 0) return chain;
    const block: TranslationBlock = {
      id: deps.newId(),
      entryIds: waiting.map((e) => e.id),
      sourceText: waiting.map((e) => e.sourceText).join(" "),
      translatedText: "Đang chuẩn hóa và dịch cả đoạn…",
      createdAt: nowIso(),
      pending: true,
      kind: "paragraph",
    };
    set({ translationBlocks: [...s().translationBlocks, block] });
    const language = waiting.filter((e) => e.language === "zh").length * 2 > waiting.length ? "zh" : "en";
    const live = s().liveTranslationMode;
    const update = (changes: Partial<TranslationBlock>) =>
      set({ translationBlocks: s().translationBlocks.map((b) => (b.id === block.id ? { ...b, ...changes } : b)) });
    const run = async () => {
      let translated: string;
      try {
        translated = await bridge.translateParagraph(block.sourceText, language, s().previousParagraph);
      } catch (error) {
        update({ translatedText: "Chưa dịch được đoạn này.", pending: false, failed: true });
        set({ translationStatus: `Không dịch được: ${errorText(error)}` });
        return;
      }
      update({ translatedText: String(translated), pending: false });
      set({
        previousParagraph: block.sourceText,
        translationStatus: live ? "Dịch trực tiếp · chuẩn hóa theo đoạn" : language === "zh" ? "Trung → Việt theo đoạn" : "Anh → Việt theo đoạn",
      });
      // Read-aloud of finished paragraphs joins here with the read-aloud model.
      if (s().meetingMode) await summaryStep(s().summarisedCount === 0);
    };
    const link = chain.then(run, run);
    chain = link;
    return link;
  }

  function resetTranslation() {
    clearTranslationTimers();
    languageById = new Map();
    speakerById = new Map();
    chain = Promise.resolve();
    set({ translationBlocks: [], liveTranslationMode: false, translatedIndex: 0, previousParagraph: "" });
  }

  // ---- running summary -----------------------------------------------------------------------

  const timeText = (ms: number) => new Date(ms).toLocaleTimeString("vi-VN", { hour: "2-digit", minute: "2-digit" });

  async function summaryStep(forced: boolean) {
    const st = s();
    if (st.summaryInFlight || !st.meetingMode || st.stopping) return;
    const fresh = st.entries.slice(st.summarisedCount);
    if (fresh.length === 0) return;
    const due =
      st.summaryCadence === "words"
        ? fresh.reduce((n, e) => n + words(e.sourceText).length, 0) >= st.cadenceValue
        : deps.now() - st.lastSummaryTime >= st.cadenceValue * 60_000;
    if (!forced && !due) return;
    const meeting = st.meetingCounter;
    set({ summaryInFlight: true, summaryStatus: "Đang cập nhật tóm tắt…" });
    try {
      const summary = await bridge.summarizeSegments(
        fresh.map(segmentFromEntry),
        st.summarisedCount > 0 ? st.structuredSummary : null,
        null,
      );
      if (s().meetingCounter !== meeting) return;
      const now = deps.now();
      set({
        structuredSummary: summary,
        suggestedTitle: summary.title ?? "",
        overallSummary: structuredToPlainText(summary),
        summarisedCount: s().summarisedCount + fresh.length,
        lastSummaryTime: now,
        summaryStatus: `Đã cập nhật lúc ${timeText(now)}`,
      });
    } catch (error) {
      if (s().meetingCounter === meeting) set({ summaryStatus: `Chưa tóm tắt được: ${errorText(error)}` });
    } finally {
      if (s().meetingCounter === meeting) set({ summaryInFlight: false });
    }
  }

  async function summarizeNow() {
    if (translationWanted()) {
      void translateParagraph();
      await chain.catch(() => undefined);
    }
    await summaryStep(true);
  }

  async function suggestTitleNow() {
    if (s().structuredSummary.title || s().entries.length === 0) return;
    const meeting = s().meetingCounter;
    set({ titlePending: true });
    try {
      const title = await bridge.suggestTitle(s().entries.map((e) => e.sourceText).join("\n"));
      if (s().meetingCounter === meeting && typeof title === "string" && title !== "" && !s().structuredSummary.title)
        set({ suggestedTitle: title });
    } catch {
      // A title is only a suggestion: the save dialog keeps the automatic one.
    } finally {
      set({ titlePending: false });
    }
  }

  // ---- starting ------------------------------------------------------------------------------

  async function start(source: SourceChoice = s().audioInput) {
    if (s().capturing || s().starting || !s().ready) return;
    set({
      lastStartSource: source,
      starting: true,
      busy: true,
      startError: "",
      microphoneSilent: false,
      systemAudioIssue: null,
      audioLevels: { microphone: 0, system: 0 },
      recognitionSources: {},
      status: "Đang mở nguồn âm thanh…",
      openPause: null,
      pauses: [],
      paused: false,
      generation: s().generation + 1,
    });
    try {
      await bridge.sendWorker({ type: "reset", generation: s().generation, language: s().sourceLanguage });
      const warning = await bridge.startCapture(source, s().meetingMode ? "meeting_note" : "live_translate");
      set({
        microphoneOn: source !== "system" && !warning,
        systemAudioOn: source !== "microphone",
        capturing: true,
        status: warning ? `Chỉ ghi âm thanh máy · ${warning}` : `● Listening — ${source}`,
        interpretingSession: s().meetingMode ? null : { startedAt: deps.now(), firstEntry: s().entries.length },
      });
      startDraftTimer();
    } catch (error) {
      const e = errorText(error);
      set({ status: `Capture stopped: ${e}`, startError: `Không ghi âm được: ${e}`, meetingMode: false, meetingActive: false });
    } finally {
      set({ starting: false, busy: false });
    }
  }

  async function startMeeting(source: SourceChoice = s().audioInput) {
    // A second start during a session would empty its transcript before it is saved.
    if (s().capturing || s().starting || s().stopping) return;
    set({ lastStartSource: source });
    if (deps.desktop) {
      const signedIn = await bridge.accountSignedIn().then((yes) => yes === true, () => false);
      if (!signedIn) {
        set({ status: "Bấm Đăng nhập ở góc trái dưới để bắt đầu" });
        deps.requestSignIn();
        return;
      }
      if (s().capturing || s().starting || s().stopping) return;
    }
    if (!s().ready) {
      if (s().signedIn) set({ pendingStart: true, busy: true, status: "Đang kết nối…" });
      return;
    }
    const language = s().sourceLanguage;
    const translationStatus =
      language === "vi"
        ? "Không cần dịch"
        : !s().translateForeign
          ? "Đã tắt dịch tiếng nước ngoài"
          : language === "auto"
            ? "Tự động nhận diện → Việt"
            : language === "en"
              ? "Anh → Việt theo đoạn"
              : "Trung → Việt theo đoạn";
    resetTranslation();
    const now = deps.now();
    set({
      meetingCounter: s().meetingCounter + 1,
      summaryInFlight: false,
      entries: [],
      overallSummary: "",
      structuredSummary: emptyStructuredSummary(),
      interimTranscripts: [],
      summarisedCount: 0,
      lastSummaryTime: now,
      meetingStartedAt: now,
      summaryStatus: "Đang lắng nghe · bản tóm tắt bắt đầu sau câu đầu tiên",
      translationStatus,
      suggestedTitle: "",
      meetingMode: true,
      meetingActive: true,
    });
    deps.liveChat?.reset();
    await start(source);
  }

  // ---- sources, pause and resume -------------------------------------------------------------

  const isOn = (source: AudioSource) => (source === "microphone" ? s().microphoneOn : s().systemAudioOn);

  async function switchSource(source: AudioSource, on: boolean): Promise<boolean> {
    if (isOn(source) === on) return true;
    const setEnabled = source === "microphone" ? bridge.setMicrophone : bridge.setSystemAudio;
    try {
      if (on) {
        set(source === "microphone" ? { microphoneSilent: false } : { systemAudioIssue: null });
        await bridge.sendWorker({ type: "open_source", source });
        await setEnabled(true);
        set(source === "microphone" ? { microphoneOn: true } : { systemAudioOn: true });
      } else {
        await setEnabled(false);
        await bridge.sendWorker({ type: "close_source", source });
        set({
          ...sourceOff(source),
          interimTranscripts: s().interimTranscripts.filter((l) => l.source !== source),
          ...(source === "system" ? { systemAudioIssue: null } : {}),
        });
      }
      return true;
    } catch (error) {
      set({ status: `Không đổi được ${sourceName(source)}: ${errorText(error)}` });
      return false;
    }
  }

  function closePause() {
    const open = s().openPause;
    if (open) set({ pauses: [...s().pauses, { startMs: open.startMs, endMs: deps.now() }], openPause: null, paused: false });
  }

  async function toggle(source: AudioSource) {
    if (!s().capturing || s().switching) return;
    set({ switching: true });
    try {
      const on = !isOn(source);
      if (!(await switchSource(source, on))) return;
      if (on) closePause();
      const name = sourceName(source);
      const other: AudioSource = source === "microphone" ? "system" : "microphone";
      set({
        status: on
          ? `● Đã bật ${name}`
          : isOn(other)
            ? `● Đã tắt ${name} · chỉ thu ${sourceName(other)}`
            : `● Đã tắt ${name} · tạm dừng thu`,
      });
    } finally {
      set({ switching: false });
    }
  }

  async function pause() {
    if (!s().capturing || s().openPause || s().switching || s().stopping) return;
    set({ switching: true, openPause: { startMs: deps.now(), microphone: s().microphoneOn, system: s().systemAudioOn }, paused: true });
    try {
      const off = (await switchSource("microphone", false)) && (await switchSource("system", false));
      if (!off) {
        set({ openPause: null, paused: false });
        return;
      }
      if (translationWanted()) void translateParagraph();
      set({ status: "⏸ Đã tạm dừng · không ghi và không tính giờ" });
    } finally {
      set({ switching: false });
    }
  }

  async function resume() {
    const open = s().openPause;
    if (!s().capturing || !open || s().switching || s().stopping) return;
    set({ switching: true });
    try {
      const fromPause = open.microphone || open.system;
      const last = s().lastStartSource;
      const wantSystem = fromPause ? open.system : last !== "microphone";
      const wantMicrophone = fromPause ? open.microphone : last !== "system";
      if (wantSystem) await switchSource("system", true);
      if (wantMicrophone) await switchSource("microphone", true);
      if (!s().microphoneOn && !s().systemAudioOn) return;
      closePause();
      set({ status: "● Đã tiếp tục ghi" });
    } finally {
      set({ switching: false });
    }
  }

  async function setSources(source: SourceChoice) {
    if ((source !== "microphone") !== s().systemAudioOn) await toggle("system");
    if ((source !== "system") !== s().microphoneOn) await toggle("microphone");
  }

  // ---- stopping and saving -------------------------------------------------------------------

  const pausesUpTo = (t: number) => {
    const open = s().openPause;
    return open ? [...s().pauses, { startMs: open.startMs, endMs: t }] : s().pauses;
  };

  function waitForSpeakerLabels(): Promise<void> {
    const id = deps.newId();
    return new Promise<void>((resolve, reject) => {
      const timer = timers.setTimeout(() => {
        pendingDiarization = null;
        set({ diarizationStatus: "Hết thời gian chờ; một số nhãn người nói vẫn tạm thời." });
        resolve();
      }, DIARIZATION_WAIT_MS);
      pendingDiarization = {
        id,
        resolve: () => {
          timers.clearTimeout(timer);
          pendingDiarization = null;
          resolve();
        },
      };
      bridge.sendWorker({ type: "finish_diarization", id }).catch((error) => {
        timers.clearTimeout(timer);
        pendingDiarization = null;
        reject(error);
      });
    });
  }

  async function stop(options?: StopOptions, discard = false) {
    if (s().stopping || s().starting) return;
    // The last draft of the session, written before anything of it is taken apart.
    stopDraftTimer();
    writeDraft();
    const savingMeeting = s().meetingMode && !discard;
    const interpreting = !s().meetingMode && !discard ? s().interpretingSession : null;
    set({ interpretingSession: null });
    const automaticTitle = automaticMeetingTitle(s().meetingStartedAt);
    const id = deps.newId();
    const groupID = options?.groupID ?? null;
    if (savingMeeting) {
      const placeholder: Note = {
        id,
        title: options?.title?.trim() || automaticTitle,
        groupID,
        createdAt: new Date(s().meetingStartedAt).toISOString(),
        updatedAt: nowIso(),
        duration: 0,
        summary: "",
        transcript: "",
        saving: true,
        source: "meeting",
      };
      deps.notes.show(putFirst(placeholder, deps.notes.list()));
      deps.notes.setSaving(id, groupID ?? "");
    }
    set({
      meetingActive: false,
      busy: true,
      stopping: true,
      capturing: false,
      microphoneOn: false,
      systemAudioOn: false,
      systemAudioIssue: null,
      audioLevels: { microphone: 0, system: 0 },
      recognitionSources: {},
      interimTranscripts: [],
    });
    let failure: string | null = null;
    try {
      await bridge.stopCapture();
      if (!discard) {
        await waitForSpeakerLabels();
        void translateParagraph();
        await chain.catch(() => undefined);
      }
      set({ meetingMode: false, generation: s().generation + 1 });
      await bridge.sendWorker({ type: "reset", generation: s().generation, language: s().sourceLanguage });
    } catch (error) {
      failure = `Không dừng được capture: ${errorText(error)}`;
      set({ status: failure });
    }
    set({ meetingMode: false });
    const end = deps.now();
    const taken = {
      meeting: s().meetingCounter,
      entries: s().entries,
      blocks: s().translationBlocks,
      start: s().meetingStartedAt,
      pauses: pausesUpTo(end),
      summarised: s().summarisedCount,
      running: s().structuredSummary,
      chat: deps.liveChat?.messages() ?? [],
    };
    set({ openPause: null, paused: false, stopping: false, busy: false });
    // A failure on the way stays on screen rather than being replaced by the ready line.
    if (!failure) set({ status: s().ready ? "Stopped — ready to restart" : "Worker unavailable" });
    if (discard) {
      resetTranslation();
      set({
        meetingCounter: s().meetingCounter + 1,
        entries: [],
        overallSummary: "",
        structuredSummary: emptyStructuredSummary(),
        summaryStatus: "Đã bỏ cuộc họp · không lưu ghi chú",
      });
      deps.liveChat?.reset();
      bridge.clearDraft().catch(() => undefined);
    }
    if (interpreting) return saveInterpreting(interpreting, end, taken.entries, taken.blocks);
    if (!savingMeeting) return;

    const summary = await finalSummary(taken);
    const title = options?.title?.trim() || (summary.title ? summary.title : automaticTitle);
    const note: Note = {
      ...meetingNote({
        id,
        title,
        folderId: groupID,
        startMs: taken.start,
        endMs: end,
        summary,
        entries: taken.entries,
        blocks: taken.blocks,
        // Questions asked while the summary was written still belong to this meeting.
        chatMessages: s().meetingCounter === taken.meeting ? (deps.liveChat?.messages() ?? taken.chat) : taken.chat,
        pauses: taken.pauses,
      }),
      saving: true,
    };
    const saved = await deps.notes.store(
      deps.notes.list().map((n) => (n.id === id ? note : n)),
      "Không lưu được ghi chú: ",
    );
    if (saved) {
      deps.notes.show(deps.notes.list().map((n) => (n.id === id ? withoutSaving(n) : n)));
      if (!s().capturing) bridge.clearDraft().catch(() => undefined);
    }
    if (deps.notes.saving().id === id) deps.notes.setSaving("", "");
  }

  async function finalSummary(taken: { meeting: number; entries: LiveEntry[]; summarised: number; running: MeetingSummary }) {
    const same = () => s().meetingCounter === taken.meeting;
    const show = (summary: MeetingSummary) => {
      if (same()) set({ structuredSummary: summary, overallSummary: structuredToPlainText(summary) });
      return summary;
    };
    if (taken.entries.length === 0) return taken.running;
    let lastError: unknown;
    try {
      return show(await bridge.summarizeSegments(taken.entries.map(segmentFromEntry), null, null));
    } catch (error) {
      lastError = error;
    }
    const rest = taken.entries.slice(taken.summarised);
    if (rest.length > 0) {
      try {
        return show(await bridge.summarizeSegments(rest.map(segmentFromEntry), taken.summarised > 0 ? taken.running : null, null));
      } catch (error) {
        lastError = error;
      }
    }
    if (same()) set({ summaryStatus: `Chưa tạo được bản tổng kết cuối: ${errorText(lastError)}` });
    return taken.running;
  }

  async function saveInterpreting(session: { startedAt: number; firstEntry: number }, end: number, entries: LiveEntry[], blocks: TranslationBlock[]) {
    const note = interpreterNote(deps.newId(), session.startedAt, end, entries.slice(session.firstEntry), blocks);
    if (!note) {
      if (!s().capturing) bridge.clearDraft().catch(() => undefined);
      return;
    }
    const saved = await deps.notes.store(putFirst(note, deps.notes.list()), "Không lưu được bản phiên dịch: ");
    if (!saved) return;
    set({ status: `Đã lưu “${note.title}” vào Ghi chú` });
    if (!s().capturing) bridge.clearDraft().catch(() => undefined);
  }

  // ---- draft ---------------------------------------------------------------------------------

  function startDraftTimer() {
    stopDraftTimer();
    draftId = deps.newId();
    lastDraftSignature = null;
    draftTimer = timers.setInterval(writeDraft, DRAFT_EVERY_MS);
  }

  function stopDraftTimer() {
    if (draftTimer !== null) timers.clearInterval(draftTimer);
    draftTimer = null;
  }

  function currentDraft(): Note | undefined {
    const st = s();
    const now = deps.now();
    if (st.meetingMode) {
      if (st.entries.length === 0) return undefined;
      return meetingNote({
        id: draftId,
        title: st.structuredSummary.title || automaticMeetingTitle(st.meetingStartedAt),
        folderId: null,
        startMs: st.meetingStartedAt,
        endMs: now,
        summary: st.structuredSummary,
        entries: st.entries,
        blocks: st.translationBlocks,
        chatMessages: deps.liveChat?.messages(),
        pauses: pausesUpTo(now),
      });
    }
    const session = st.interpretingSession;
    if (!session) return undefined;
    return interpreterNote(draftId, session.startedAt, now, st.entries.slice(session.firstEntry), st.translationBlocks);
  }

  function writeDraft() {
    if (!deps.desktop || !draftId) return;
    // Checked before the note is built: building it formats every line of a long meeting.
    const signature = draftSignature(s().entries, s().translationBlocks, s().overallSummary, 0);
    if (signature === lastDraftSignature) return;
    const draft = currentDraft();
    if (!draft) return;
    lastDraftSignature = signature;
    bridge.saveDraft(draft).catch(() => {
      // Written again at the next tick.
      if (lastDraftSignature === signature) lastDraftSignature = null;
    });
  }

  // ---- settings ------------------------------------------------------------------------------

  function setSourceLanguage(language: SourceLanguage) {
    deps.writeKey(SOURCE_LANGUAGE_KEY, language);
    resetTranslation();
    set({ sourceLanguage: language, entries: [], interimTranscripts: [] });
  }

  function setTranslateForeign(on: boolean) {
    deps.writeKey(TRANSLATE_FOREIGN_KEY, on ? "true" : "false");
    clearTranslationTimers();
    const patch: Partial<SessionState> = { translateForeign: on, translatedIndex: s().entries.length };
    if (!on) patch.translationBlocks = s().translationBlocks.filter((b) => !b.pending);
    if (s().meetingMode) patch.translationStatus = on ? "Đã bật dịch sang tiếng Việt" : "Đã tắt dịch tiếng nước ngoài";
    set(patch);
  }

  function setAudioInput(source: SourceChoice) {
    resetTranslation();
    set({ audioInput: source, entries: [], interimTranscripts: [] });
  }

  return {
    getState: s,
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    init,
    dispose,
    dispatch,
    setStatus: (status: string) => set({ status }),
    translationWanted,
    start,
    startMeeting,
    stop,
    pause,
    resume,
    toggleMicrophone: () => toggle("microphone"),
    toggleSystemAudio: () => toggle("system"),
    setSources,
    summarizeNow,
    suggestTitleNow,
    setSourceLanguage,
    setTranslateForeign,
    setAudioInput,
    setSummaryCadence: (cadence: SummaryCadence) => set({ summaryCadence: cadence, cadenceValue: cadence === "words" ? 150 : 1 }),
    setCadenceValue: (value: number) => set({ cadenceValue: value }),
  };
}

function putFirst(note: Note, list: Note[]): Note[] {
  const [head, ...rest] = list;
  return head && head.isDemo ? [head, note, ...rest] : [note, ...list];
}

function withoutSaving(note: Note): Note {
  const { saving: _saving, ...rest } = note;
  return rest;
}
