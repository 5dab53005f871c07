// For the engine's tests: the account's note rows as the backend keeps them (revision per note, one
// global sequence, conflicts carrying the stored body), the page's notes and folders with a save that
// the test can fail or hold, hand-driven timers and a memory store.
import type { Folder, Note } from "../lib/note-record";
import type { RealtimeConnection, SyncPushAnswer, SyncRow } from "../shell/records";
import { appliedLists, createNoteSyncEngine, SYNC_STORAGE_KEY, type HostChange, type NoteSyncEngine, type RecordForms, type SyncState, type SyncTimers } from "./engine";
import type { SocketConstructor } from "./realtime";

export interface Push {
  id: string;
  base: number;
  body: unknown;
  deleted: string | null | undefined;
}

interface Stored {
  rev: number;
  seq: number;
  deleted: "deleted" | "unsynced" | null;
  body: unknown;
}

const copy = <T>(value: T): T => (value === undefined ? value : (JSON.parse(JSON.stringify(value)) as T));

export class FakeBackend {
  seq = 0;
  readonly rows = new Map<string, Stored>();
  readonly pushes: Push[] = [];
  /** The `after` of every pull, in order. */
  readonly pulls: number[] = [];
  /** Pages answered before the stored rows, one per pull. */
  readonly pages: unknown[][] = [];
  /** Answers given instead of storing, while the function returns one. */
  script: ((push: Push) => unknown) | null = null;
  /** A pull or push rejects with this code. */
  failure: { command: "pull" | "push"; code: unknown } | null = null;

  /** Another client stores a record (or a deletion) the way the backend would. */
  store(id: string, body: unknown, deleted: Stored["deleted"] = null): number {
    const rev = (this.rows.get(id)?.rev ?? 0) + 1;
    this.seq += 1;
    this.rows.set(id, { rev, seq: this.seq, deleted, body: copy(body) });
    return rev;
  }

  body(id: string): Record<string, unknown> | undefined {
    return this.rows.get(id)?.body as Record<string, unknown> | undefined;
  }

  async pull(after: number, limit: number): Promise<SyncRow[]> {
    this.pulls.push(after);
    if (this.failure?.command === "pull") throw this.failure.code;
    const scripted = this.pages.shift();
    if (scripted) return copy(scripted) as SyncRow[];
    return [...this.rows.entries()]
      .filter(([, row]) => row.seq > after)
      .sort((a, b) => a[1].seq - b[1].seq)
      .slice(0, limit)
      .map(([id, row]) => ({ note_id: id, rev: row.rev, seq: row.seq, deleted: row.deleted, body: copy(row.body) as SyncRow["body"] }));
  }

  async push(id: string, base: number, body: unknown, deleted: string | null | undefined): Promise<SyncPushAnswer | null> {
    const push = { id, base, body: copy(body), deleted };
    this.pushes.push(push);
    if (this.failure?.command === "push") throw this.failure.code;
    const scripted = this.script?.(push);
    if (scripted !== undefined) return copy(scripted) as SyncPushAnswer;
    const current = this.rows.get(id);
    if ((current?.rev ?? 0) !== base) {
      return { conflict: true, rev: current!.rev, ...(current!.deleted ? {} : { body: copy(current!.body) as Record<string, never> }) };
    }
    const rev = this.store(id, deleted ? null : body, (deleted as Stored["deleted"]) ?? null);
    return { rev };
  }
}

/** Timers that run only when the test moves the clock. */
export class HandTimers implements SyncTimers {
  now = 0;
  private next = 1;
  private readonly tasks = new Map<number, { at: number; run: () => void; every?: number }>();

  setTimeout = (run: () => void, ms: number): unknown => this.add(run, ms);
  setInterval = (run: () => void, ms: number): unknown => this.add(run, ms, ms);
  clearTimeout = (handle: unknown): void => void this.tasks.delete(handle as number);
  clearInterval = (handle: unknown): void => void this.tasks.delete(handle as number);

  private add(run: () => void, ms: number, every?: number) {
    const id = this.next++;
    this.tasks.set(id, { at: this.now + ms, run, every });
    return id;
  }

  /** Moves the clock, running every timer that falls due and letting its promises settle. */
  async advance(ms: number): Promise<void> {
    const end = this.now + ms;
    for (;;) {
      let due: [number, { at: number; run: () => void; every?: number }] | undefined;
      for (const task of this.tasks) if (task[1].at <= end && (!due || task[1].at < due[1].at)) due = task;
      if (!due) break;
      const [id, task] = due;
      this.now = Math.max(this.now, task.at);
      if (task.every) task.at += task.every;
      else this.tasks.delete(id);
      task.run();
      await settle();
    }
    this.now = end;
    await settle();
  }
}

/** Lets every promise chain that waits on nothing but other promises finish. */
export const settle = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

export interface Rig {
  engine: NoteSyncEngine;
  backend: FakeBackend;
  timers: HandTimers;
  storage: Map<string, string>;
  applies: HostChange[];
  notes(): Note[];
  folders(): Folder[];
  note(id: string): Note | undefined;
  /** Replaces a note the way the model does (a new object). */
  edit(id: string, changes: Partial<Note>): void;
  add(note: Note): void;
  /** What the next saves answer; a promise holds the save until it settles. */
  saveOutcome: () => boolean | Promise<boolean>;
  user: string | null;
  stored(): SyncState;
  /** One run at once, to its end. */
  pass(): Promise<void>;
}

export function rig(options: {
  notes?: Note[];
  folders?: Folder[];
  state?: Partial<SyncState>;
  user?: string | null;
  now?: number;
  records?: Partial<RecordForms>;
  WebSocket?: SocketConstructor;
  realtime?: RealtimeConnection;
  start?: boolean;
} = {}): Rig {
  const backend = new FakeBackend();
  const timers = new HandTimers();
  timers.now = options.now ?? Date.parse("2024-05-02T00:00:00.000Z");
  const storage = new Map<string, string>();
  if (options.state) storage.set(SYNC_STORAGE_KEY, JSON.stringify(options.state));
  let list: Note[] = [...(options.notes ?? [])];
  let groups: Folder[] = [...(options.folders ?? [])];
  const applies: HostChange[] = [];
  const r: Rig = {
    engine: null as unknown as NoteSyncEngine,
    backend,
    timers,
    storage,
    applies,
    notes: () => list,
    folders: () => groups,
    note: (id) => list.find((n) => n.id === id),
    edit(id, changes) {
      list = list.map((n) => (n.id === id ? { ...n, ...changes } : n));
    },
    add(note) {
      list = [note, ...list];
    },
    saveOutcome: () => true,
    user: options.user === undefined ? "user-a" : options.user,
    stored: () => JSON.parse(storage.get(SYNC_STORAGE_KEY) ?? "null") as SyncState,
    async pass() {
      r.engine.syncNow();
      await timers.advance(0);
    },
  };
  r.engine = createNoteSyncEngine({
    commands: {
      syncUser: async () => r.user,
      syncPull: (after, limit) => backend.pull(after, limit),
      syncPush: (id, base, body, deleted) => backend.push(id, base, body, deleted),
      syncUsage: async () => ({ notes: backend.rows.size, bytes: 0 }),
      syncRealtime: async () => options.realtime ?? null,
    },
    host: {
      notes: () => list,
      folders: () => groups,
      apply(change) {
        applies.push(change);
        const next = appliedLists(list, groups, change);
        list = next.notes;
        groups = next.folders;
        return Promise.resolve(r.saveOutcome());
      },
    },
    clock: () => timers.now,
    timers,
    storage: { read: (key) => storage.get(key) ?? null, write: (key, value) => void storage.set(key, value) },
    WebSocket: options.WebSocket,
    records: options.records,
  });
  if (options.start !== false) r.engine.start();
  return r;
}

export function note(id: string, changes: Partial<Note> = {}): Note {
  return {
    id,
    title: `Ghi chú ${id}`,
    createdAt: "2024-05-01T08:00:00.000Z",
    updatedAt: "2024-05-01T08:00:00.000Z",
    duration: 60,
    groupID: null,
    summary: "",
    transcript: "",
    ...changes,
  };
}
