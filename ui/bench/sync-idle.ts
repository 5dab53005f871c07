// The sync engine over 1,000 synced notes of about 20 KB each (20 MB), in the real web view: the
// first pass fingerprints and pushes every note; later passes find nothing changed. The floor of the
// first pass is JSON.stringify of the same records. The account answers from memory at once, so
// what is timed is the page's own work.
import type { Folder, Note, TranscriptSegment } from "../src/lib/note-record";
import { createNoteSyncEngine, type NoteSyncEngine, type SyncTimers } from "../src/sync/engine";
import { toRecord } from "../src/sync/record";

interface Handler {
  postMessage(value: string): void;
}
const handler = (window as unknown as { webkit?: { messageHandlers?: { bench?: Handler } } }).webkit?.messageHandlers?.bench;
const post = (value: unknown) => (handler ? handler.postMessage(JSON.stringify(value)) : console.log(value));

const NOTES = Number(new URLSearchParams(location.search).get("notes") ?? "1000");
const IDLE_PASSES = 30;
const WORDS = "chúng ta cần chốt ngân sách quý tới trước thứ sáu và gửi báo giá cho khách hàng bên Đà Nẵng".split(" ");

function sentence(seed: number, words: number): string {
  const out: string[] = [];
  for (let i = 0; i < words; i++) out.push(WORDS[(seed * 7 + i * 13) % WORDS.length]);
  return out.join(" ");
}

function makeNote(index: number, folders: Folder[]): Note {
  const base = 1_790_000_000 + index * 3600;
  const segments: TranscriptSegment[] = [];
  for (let i = 0; i < 80; i++)
    segments.push({
      id: `n${index}-s${i}`, timestamp: new Date((base + i * 6) * 1000).toISOString(), startedAt: base + i * 6,
      endedAt: base + i * 6 + 5, audioSource: i % 3 ? "microphone" : "system", rawText: sentence(index + i, 24),
      cleanText: sentence(index + i, 24), speaker: i % 2 ? "Lan" : "Minh",
    });
  const bullet = (k: number) => ({ id: `b${k}`, text: sentence(index + k, 16), evidenceIds: [`n${index}-s${k}`] });
  return {
    id: `00000000-0000-4000-8000-${String(index).padStart(12, "0")}`, title: `Họp nhóm ${index}`,
    createdAt: new Date(base * 1000).toISOString(), updatedAt: new Date((base + 600) * 1000).toISOString(),
    duration: 480, source: "meeting", groupID: index % 4 ? folders[index % folders.length].id : null,
    summary: sentence(index, 60), transcript: segments.map((s) => s.cleanText).join("\n"), transcriptSegments: segments,
    structuredSummary: {
      tldr: sentence(index, 30), keyPoints: [0, 1, 2, 3, 4].map(bullet), decisions: [5, 6].map(bullet),
      tentativeDecisions: [], unresolvedTopics: [], actionItems: [], openQuestions: [bullet(7)], deferred: [],
    },
    chatMessages: [0, 1, 2, 3].map((k) => ({
      id: `n${index}-c${k}`, role: k % 2 ? "assistant" : "user", content: sentence(index + k, 40),
      createdAt: new Date((base + 900 + k) * 1000).toISOString(),
    })),
  } as Note;
}

/** Timers whose zero delays run as microtasks, so a pass starts without a timer's own latency. */
const timers: SyncTimers = {
  setTimeout: (run, ms) => (ms === 0 ? void Promise.resolve().then(run) : window.setTimeout(run, ms)),
  clearTimeout: (h) => window.clearTimeout(h as number),
  setInterval: () => 0,
  clearInterval: () => undefined,
};

function passDone(engine: NoteSyncEngine): Promise<void> {
  return new Promise((resolve) => {
    const off = engine.subscribe(() => {
      if (!engine.syncing) {
        off();
        resolve();
      }
    });
  });
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const folders: Folder[] = [0, 1, 2, 3, 4].map((k) => ({ id: `f${k}`, name: `Nhóm ${k}` }));
  const notes = Array.from({ length: NOTES }, (_, i) => makeNote(i, folders));
  const records = notes.map((n) => toRecord(n, folders));
  const bytes = records.reduce((sum, r) => sum + JSON.stringify(r).length, 0);

  const floorRuns: number[] = [];
  for (let i = 0; i < 5; i++) {
    const t = performance.now();
    let length = 0;
    for (const r of records) length += JSON.stringify(r).length;
    floorRuns.push(performance.now() - t);
    if (length !== bytes) throw new Error("floor changed");
  }

  let rev = 0;
  let pushed = 0;
  const stored: Record<string, string> = {
    "quorvane-note-sync": JSON.stringify({
      userID: "user-1", cursor: 0, notes: Object.fromEntries(notes.map((n) => [n.id, { rev: 0 }])),
      tombstones: {}, ignored: [], autoSync: false,
    }),
  };
  const engine = createNoteSyncEngine({
    commands: {
      syncUser: async () => "user-1",
      syncPull: async () => [],
      syncPush: async () => {
        pushed++;
        return { rev: ++rev };
      },
      syncUsage: async () => ({ notes: NOTES, bytes }),
      syncRealtime: async () => null,
    },
    host: { notes: () => notes, folders: () => folders, apply: async () => true },
    clock: () => Date.now(),
    timers,
    storage: {
      read: (k) => stored[k] ?? null,
      write: (k, v) => {
        stored[k] = v;
        try {
          localStorage.setItem(k, v); // the real engine writes here; its cost belongs to the pass
        } catch {
          /* file pages may have no storage */
        }
      },
    },
  });

  let t = performance.now();
  let done = passDone(engine);
  engine.start();
  await done;
  const first = performance.now() - t;
  if (pushed !== NOTES) throw new Error(`first pass pushed ${pushed} of ${NOTES}`);

  const idle: number[] = [];
  for (let i = 0; i < IDLE_PASSES; i++) {
    t = performance.now();
    done = passDone(engine);
    engine.syncNow();
    await done;
    idle.push(performance.now() - t);
  }
  if (pushed !== NOTES) throw new Error(`idle passes pushed ${pushed - NOTES} notes`);
  engine.dispose();
  post({ event: "result", notes: NOTES, megabytes: bytes / 1e6, first, floor: median(floorRuns),
         idleMedian: median(idle), idleMax: Math.max(...idle) });
}

main().catch((e) => post({ event: "error", error: String(e && (e as Error).stack || e) }));
