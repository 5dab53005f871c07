// A session controller on a recording bridge, for the controller's tests: every command is recorded,
// answered by `answer` (a thrown value rejects), or held until the test settles it.
import type { ChatMessage, Note } from "../lib/note-record";
import { createSessionController, type SessionDeps } from "./controller";

export interface Sent {
  command: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export function sessionFixture(options: { signedIn?: boolean; desktop?: boolean; autoDiarization?: boolean } = {}) {
  const sent: Sent[] = [];
  const answers = new Map<string, Answer>();
  const holding = new Set<string>();
  const held: Array<Sent & { resolve(v: unknown): void; reject(e: unknown): void }> = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const storage = new Map<string, string>();
  let notes: Note[] = [{ id: "demo", title: "Demo", isDemo: true } as Note];
  let saving = { id: "", folder: "" };
  const statusFailures: string[] = [];
  // The live chat as the session sees it: its messages and how often it was reset.
  const live = { messages: [] as ChatMessage[], resets: 0 };

  function call(command: string, args: Record<string, unknown> = {}): Promise<never> {
    const entry = { command, args };
    sent.push(entry);
    if (holding.has(command))
      return new Promise((resolve, reject) => held.push({ ...entry, resolve: resolve as (v: unknown) => void, reject }));
    const answer = answers.get(command);
    try {
      return Promise.resolve(answer ? answer(args) : null) as Promise<never>;
    } catch (error) {
      return Promise.reject(error);
    }
  }
  const listen = (event: string) => (handler: (payload: never) => void) => {
    handlers.set(event, handler as (payload: unknown) => void);
    return Promise.resolve(() => void handlers.delete(event));
  };

  answers.set("account_signed_in", () => options.signedIn ?? true);
  const bridge: SessionDeps["bridge"] = {
    accountSignedIn: () => call("account_signed_in"),
    startWorker: () => call("start_worker"),
    sendWorker: (payload) => {
      const p = call("send_worker", { payload });
      const message = payload as { type?: string; id?: string };
      if (message.type === "finish_diarization" && options.autoDiarization !== false)
        p.then(() => handlers.get("worker-message")?.({ type: "diarization_finished", id: message.id }), () => undefined);
      return p;
    },
    startCapture: (source, feature) => call("start_capture", { source, feature }),
    stopCapture: () => call("stop_capture"),
    setMicrophone: (enabled) => call("set_microphone", { enabled }),
    setSystemAudio: (enabled) => call("set_system_audio", { enabled }),
    saveDraft: (note) => call("save_draft", { note }),
    clearDraft: () => call("clear_draft"),
    summarizeSegments: (segments, previousSummary, source) => call("summarize_segments", { segments, previousSummary, source }),
    suggestTitle: (transcript) => call("suggest_title", { transcript }),
    translateParagraph: (text, sourceLanguage, previousContext) => call("translate_text", { text, sourceLanguage, previousContext }),
    onWorker: listen("worker-message"),
    onStatus: listen("worker-status"),
    onMicrophoneSilent: listen("microphone-silent"),
    onAudioSourceStatus: listen("audio-source-status"),
  };

  let ids = 0;
  const controller = createSessionController({
    bridge,
    desktop: options.desktop ?? true,
    now: () => Date.now(),
    timers: {
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (h) => clearTimeout(h as number),
      setInterval: (run, ms) => setInterval(run, ms),
      clearInterval: (h) => clearInterval(h as number),
    },
    newId: () => `id-${++ids}`,
    readKey: (key) => storage.get(key) ?? null,
    writeKey: (key, value) => void storage.set(key, value),
    notes: {
      list: () => notes,
      show: (list) => void (notes = list),
      async store(list, failure) {
        notes = list;
        try {
          await call("save_notes", { payload: { notes: list.filter((n) => !n.isDemo).map(({ saving: _saving, ...n }) => n) } });
          return true;
        } catch (error) {
          statusFailures.push(failure + String(error));
          controller.setStatus(failure + String(error));
          return false;
        }
      },
      setSaving: (id, folder) => void (saving = { id, folder }),
      saving: () => saving,
    },
    requestSignIn: () => void sent.push({ command: "request_sign_in", args: {} }),
    sendMicGate: () => void sent.push({ command: "mic_gate", args: {} }),
    heard: () => undefined,
    takers: () => [],
    liveChat: {
      messages: () => live.messages,
      reset() {
        live.resets += 1;
        live.messages = [];
      },
    },
  });

  const st = () => controller.getState();
  return {
    controller,
    st,
    sent,
    storage,
    held,
    statusFailures,
    live,
    notes: () => notes,
    saving: () => saving,
    answer: (command: string, a: Answer) => void answers.set(command, a),
    hold: (command: string) => void holding.add(command),
    release: (command: string) => void holding.delete(command),
    commands: (command: string) => sent.filter((c) => c.command === command),
    workerSent: (type: string) =>
      sent.filter((c) => c.command === "send_worker" && (c.args.payload as { type: string }).type === type).map((c) => c.args.payload as Record<string, unknown>),
    fire: (event: string, payload: unknown) => handlers.get(event)?.(payload),
    worker: (message: unknown) => handlers.get("worker-message")?.(message),
    /** A worker message of the current session. */
    current: (message: Record<string, unknown>) => handlers.get("worker-message")?.({ generation: st().generation, ...message }),
    line(text: string, more: Record<string, unknown> = {}) {
      handlers.get("worker-message")?.({
        type: "transcript",
        generation: st().generation,
        text,
        source: "microphone",
        started_at: Date.now() / 1000,
        ...more,
      });
    },
  };
}

export type SessionFixture = ReturnType<typeof sessionFixture>;
