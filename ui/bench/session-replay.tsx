// Replays a generated three-hour meeting into the real session controller and the home page, and
// the same worker messages into a hand-written DOM updater (the floor), timing every message from
// dispatch to the end of the layout that follows it. Results go to the runner
// (bench/session_replay.py) through the "bench" script message handler as JSON.
//
// The stand-in bridge answers the way a real meeting's services do, a little later: paragraph
// translations after 1.5 s and running summaries after 3 s of meeting time, on the replay's own
// clock. The controller's timers (quiet-paragraph, draft) run on that clock too; what they and the
// answers cost is timed apart from the messages ("background").
import "../src/shell/fonts.css";
import "../src/themes/tokens.css";
import "../src/themes/base.css";
import { useMemo, useSyncExternalStore } from "react";
import { createRoot } from "react-dom/client";
import type { MeetingSummary } from "../src/lib/note-record";
import { emptyStructuredSummary } from "../src/notes";
import {
  createSessionController,
  HomePage,
  sessionMembers,
  useMeetingGuard,
  type SessionController,
  type SessionDeps,
  type SessionPageModel,
} from "../src/session";
import { mountFloor } from "./floor";
import { generateMeeting, type TimedMessage, type WorkerMessage } from "./meeting";
import { calibrate, clockStep, figures, nextTask, timeChange } from "./timing";

const params = new URLSearchParams(location.search);
const UTTERANCES = Number(params.get("utterances") ?? 3000);
const TRANSLATE_MS = 1500;
const SUMMARY_MS = 3000;
const START_MS = Date.UTC(2026, 0, 12, 2, 0, 0);
/** The entry counts whose messages are reported, around 100, 1,000 and 3,000 entries. */
const BUCKETS = [
  { label: "100", lo: 90, hi: 110 },
  { label: "1000", lo: 950, hi: 1050 },
  { label: "3000", lo: 2900, hi: 3000 },
];

interface Handler {
  postMessage(value: string): void;
}
const handler = (window as unknown as { webkit?: { messageHandlers?: { bench?: Handler } } }).webkit?.messageHandlers?.bench;
function post(value: unknown) {
  if (handler) handler.postMessage(JSON.stringify(value));
  else console.log(value);
}

// ---- the replay's clock and timers ---------------------------------------------------------------

let clock = 0;
interface VirtualTimer {
  id: number;
  at: number;
  every: number;
  run(): void;
}
let timers: VirtualTimer[] = [];
let timerIds = 0;
function schedule(run: () => void, ms: number, every = 0): number {
  const id = ++timerIds;
  timers.push({ id, at: clock + Math.max(0, ms), every, run });
  return id;
}
const cancel = (id: unknown) => void (timers = timers.filter((t) => t.id !== id));
function due(until: number): VirtualTimer | undefined {
  let first: VirtualTimer | undefined;
  for (const t of timers) if (t.at <= until && (!first || t.at < first.at)) first = t;
  return first;
}
const later = <T,>(ms: number, value: () => T) => new Promise<T>((resolve) => schedule(() => resolve(value()), ms));

// ---- the stand-in bridge -------------------------------------------------------------------------

let summaries = 0;
function summaryAnswer(previous: unknown, segments: number): MeetingSummary {
  summaries++;
  const base = (previous as MeetingSummary | null) ?? emptyStructuredSummary();
  const point = { id: `k${summaries}`, text: `Nhóm thống nhất điểm ${summaries} sau ${segments} câu mới; cần theo dõi tiến độ và ngân sách.`, evidenceIds: [] };
  return {
    ...base,
    title: "Họp kế hoạch quý",
    tldr: `Cuộc họp bàn kế hoạch quý tới, ngân sách và phát hành bản thử (cập nhật ${summaries}).`,
    keyPoints: [...base.keyPoints, point].slice(-12),
  };
}

const done = <T,>(value: T) => Promise.resolve(value);
const noSubscription = () => done(() => undefined);
const bridge: SessionDeps["bridge"] = {
  accountSignedIn: () => done(true),
  startWorker: () => done(null),
  sendWorker: () => done(null),
  startCapture: () => done(null),
  stopCapture: () => done(null),
  setMicrophone: () => done(null),
  setSystemAudio: () => done(null),
  saveDraft: () => done(null),
  clearDraft: () => done(null),
  summarizeSegments: (segments, previous) => later(SUMMARY_MS, () => summaryAnswer(previous, segments.length)),
  suggestTitle: () => later(SUMMARY_MS, () => "Họp kế hoạch quý"),
  translateParagraph: (text) => later(TRANSLATE_MS, () => `Bản dịch: ${text.slice(0, 240)}`),
  onWorker: noSubscription,
  onStatus: noSubscription,
  onMicrophoneSilent: noSubscription,
  onAudioSourceStatus: noSubscription,
};

let ids = 0;
const heard = { current: () => undefined as void };
const storage = new Map<string, string>();
const controller = createSessionController({
  bridge,
  desktop: true,
  now: () => START_MS + clock,
  timers: {
    setTimeout: (run, ms) => schedule(run, ms),
    clearTimeout: cancel,
    setInterval: (run, ms) => schedule(run, ms, ms),
    clearInterval: cancel,
  },
  newId: () => `n${++ids}`,
  readKey: (key) => storage.get(key) ?? null,
  writeKey: (key, value) => void storage.set(key, value),
  notes: {
    list: () => [],
    show: () => undefined,
    store: () => done(true),
    setSaving: () => undefined,
    saving: () => ({ id: "", folder: "" }),
  },
  requestSignIn: () => undefined,
  sendMicGate: () => undefined,
  heard: () => heard.current(),
  takers: () => [],
});

// The home page wired to the controller the way the application model wires it.
function Bench({ session }: { session: SessionController }) {
  const st = useSyncExternalStore(session.subscribe, session.getState, session.getState);
  const guard = useMeetingGuard({ capturing: st.capturing, paused: st.capturing && st.paused, balanceSeconds: null, pause: session.pause });
  heard.current = guard.heard;
  const members = useMemo(() => sessionMembers(st, session, guard), [st, session, guard]);
  const model: SessionPageModel = { ...members, noteGroups: [], account: null, refreshAccount: () => undefined };
  return <HomePage model={model} setPage={() => undefined} />;
}

// ---- the replay ----------------------------------------------------------------------------------

interface Samples {
  messages: number[][];
  background: number[][];
  seconds: number;
}
const newSamples = (): Samples => ({ messages: BUCKETS.map(() => []), background: BUCKETS.map(() => []), seconds: 0 });
const bucketOf = (entries: number) => BUCKETS.findIndex((b) => entries >= b.lo && entries <= b.hi);

/**
 * Messages arrive some 300 ms apart in a real meeting, each drawn before the next. Those timed (the
 * ones while the transcript holds a bucket's entry count) start just after a frame, so the window
 * holds the message's own work rather than the painting of earlier ones. The rest only build the
 * meeting up: they are applied at full speed, a task (a render) every 50 of them.
 */
let untimed = 0;
async function step(run: () => void, timed: boolean): Promise<number> {
  if (!timed) {
    run();
    if (++untimed % 50 === 0) await nextTask();
    return 0;
  }
  await new Promise((resolve) => requestAnimationFrame(resolve));
  await nextTask();
  return timeChange(run);
}

async function replay(
  phase: string,
  meeting: readonly TimedMessage[],
  apply: (m: WorkerMessage) => void,
  entries: () => number,
  withTimers: boolean,
): Promise<Samples> {
  const samples = newSamples();
  const began = performance.now();
  let count = 0;
  for (const { at, message } of meeting) {
    if (withTimers)
      for (let t = due(at); t; t = due(at)) {
        clock = t.at;
        if (t.every > 0) t.at += t.every;
        else cancel(t.id);
        const b = bucketOf(entries());
        const ms = await step(t.run, b >= 0);
        if (b >= 0) samples.background[b].push(ms);
      }
    clock = at;
    const b = bucketOf(entries());
    const ms = await step(() => apply(message), b >= 0);
    if (b >= 0) samples.messages[b].push(ms);
    if (++count % 2000 === 0) {
      calibrate();
      post({ event: "progress", phase, done: count, total: meeting.length, entries: entries() });
    }
  }
  samples.seconds = (performance.now() - began) / 1000;
  return samples;
}

async function run() {
  const root = document.getElementById("root")!;
  const meeting = generateMeeting({ utterances: UTTERANCES, englishShare: 0.3, interimMs: 300, seed: 7, startSeconds: START_MS / 1000 });
  calibrate();
  const clockMs = clockStep();

  // The page: a meeting started on the stand-in bridge, so the home page shows the live view.
  const react = createRoot(root);
  react.render(<Bench session={controller} />);
  controller.init();
  controller.dispatch({ type: "connected" });
  await controller.startMeeting("both");
  const generation = controller.getState().generation;
  controller.dispatch({ type: "translation_mode", generation, live: true });
  for (const source of ["microphone", "system"]) controller.dispatch({ type: "asr_status", generation, source, state: "connected" });
  // React's first render runs in slices of its own tasks: wait for the meeting view (a deadline).
  const deadline = performance.now() + 30_000;
  while (!(controller.getState().meetingActive && document.querySelector(".home-meeting"))) {
    if (performance.now() > deadline) throw new Error("the home page did not show the meeting");
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  const page = await replay(
    "page",
    meeting,
    (m) => controller.dispatch({ ...m, generation }),
    () => controller.getState().entries.length,
    true,
  );
  // Answers still due at the end of the meeting.
  for (let t = due(Infinity); t && t.every === 0; t = due(Infinity)) {
    clock = t.at;
    cancel(t.id);
    await step(t.run, false);
  }
  const st = controller.getState();
  const pageCards = document.querySelectorAll(".transcript-entry:not(.interim)").length;
  const shown = {
    entries: st.entries.length,
    cards: pageCards,
    translations: document.querySelectorAll(".transcript-entry .entry-translation").length,
    blocks: st.translationBlocks.length,
    paragraphs: st.translationBlocks.filter((b) => b.kind === "paragraph").length,
    summaries,
  };
  react.unmount();
  controller.dispose();
  timers = [];

  const floor = mountFloor(root);
  const floorSamples = await replay("floor", meeting, floor.apply, floor.entries, false);

  const report = (s: Samples) =>
    BUCKETS.map((b, i) => ({ ...b, messages: figures(s.messages[i]), background: figures(s.background[i]) }));
  post({
    event: "result",
    utterances: UTTERANCES,
    messages: meeting.length,
    meetingMinutes: meeting[meeting.length - 1].at / 60000,
    clockStepMs: clockMs,
    userAgent: navigator.userAgent,
    page: { shown, seconds: page.seconds, buckets: report(page) },
    floor: { cards: floor.cards(), entries: floor.entries(), seconds: floorSamples.seconds, buckets: report(floorSamples) },
  });
}

run().catch((error: unknown) => post({ event: "error", error: error instanceof Error ? `${error.message}\n${error.stack ?? ""}` : String(error) }));
