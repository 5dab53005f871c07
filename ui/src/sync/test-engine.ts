// A note sync engine for the tests of the pieces that show it: its state is set by the test, and
// every operation the user interface asks for is recorded.
import type { NoteSyncEngine, SyncEntry } from "./engine";

export interface TestEngine extends NoteSyncEngine {
  /** Operations asked for, in order: "enable:n1", "disable:n1", "enableAll", "syncNow", "autoSync:true". */
  asked: string[];
  /** Changes the state the user interface reads, and tells the listeners. */
  set(changes: Partial<EngineState>): void;
  /** What `usage` answers next (a rejection when it is an Error). */
  usageAnswer: { notes: number; bytes: number } | null | Error;
  /** Called by `syncNow`, after it is recorded. */
  onSyncNow?: () => void;
}

interface EngineState {
  synced: string[];
  noteErrors: Record<string, string>;
  autoSync: boolean;
  syncing: boolean;
  error: string | null;
  lastSynced: number | null;
}

export function testEngine(initial: Partial<EngineState> = {}): TestEngine {
  const listeners = new Set<() => void>();
  let state: EngineState = { synced: [], noteErrors: {}, autoSync: false, syncing: false, error: null, lastSynced: null, ...initial };
  let version = 0;
  const change = (changes: Partial<EngineState>) => {
    state = { ...state, ...changes };
    version++;
    for (const listener of [...listeners]) listener();
  };

  const engine: TestEngine = {
    asked: [],
    usageAnswer: null,
    set: change,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    get version() {
      return version;
    },
    isSynced: (id) => state.synced.includes(id),
    get autoSync() {
      return state.autoSync;
    },
    set autoSync(on: boolean) {
      engine.asked.push(`autoSync:${on}`);
      change({ autoSync: on });
    },
    enable(id) {
      engine.asked.push(`enable:${id}`);
      change({ synced: [...state.synced, id] });
    },
    enableAll() {
      engine.asked.push("enableAll");
    },
    disable(id) {
      engine.asked.push(`disable:${id}`);
      change({ synced: state.synced.filter((s) => s !== id) });
    },
    forget: () => ({}) as Record<string, SyncEntry>,
    restore: () => undefined,
    notesChanged: () => undefined,
    syncNow() {
      engine.asked.push("syncNow");
      engine.onSyncNow?.();
    },
    usage() {
      const answer = engine.usageAnswer;
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
    get syncing() {
      return state.syncing;
    },
    get error() {
      return state.error;
    },
    get noteErrors() {
      return state.noteErrors;
    },
    get lastSynced() {
      return state.lastSynced;
    },
    noteError: (id) => state.noteErrors[id],
    start: () => undefined,
    dispose: () => undefined,
  };
  return engine;
}
