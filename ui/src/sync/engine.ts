// The note sync engine: pulls the rows changed in the account, pushes deletions and changed notes,
// merges what both sides changed, and remembers its progress in local storage. Plain TypeScript so
// that the page, the tests and the benchmarks drive it the same way: the commands, the notes, the
// clock, the timers and the storage are all handed in.
import type { Folder, Note } from "../lib/note-record";
import { DEMO_NOTE_ID } from "../notes";
import type { RealtimeConnection, SyncPushAnswer, SyncRow, SyncUsage } from "../shell/records";
import { createRealtimeNotices, type RealtimeNotices, type SocketConstructor } from "./realtime";
import {
  fingerprint,
  fromRecord,
  keepImages,
  memberHashes,
  mergeRecords,
  toRecord,
  type MemberHashes,
  type NoteRecord,
} from "./record";

export const SYNC_STORAGE_KEY = "quorvane-note-sync";
export const ROWS_PER_PULL = 100;
export const EDIT_DELAY_MS = 3_000;
export const FORGET_DELAY_MS = 8_000;
export const PERIODIC_MS = 60_000;
export const NOTICE_DELAY_MS = 500;
export const PUSH_TRIES = 3;

export const RUN_ERROR_OFFLINE = "Chưa đồng bộ được vì không có mạng. Sẽ thử lại sau.";
export const RUN_ERROR_SIGNED_OUT = "Hãy đăng nhập tài khoản Quorvane để đồng bộ ghi chú.";
export const RUN_ERROR_SERVER = "Chưa đồng bộ được. Máy chủ Quorvane đang gặp sự cố, sẽ thử lại sau.";
export const NOTE_ERROR_QUOTA =
  "Tài khoản đã đủ 2.000 ghi chú hoặc 200 MB đồng bộ. Tắt đồng bộ vài ghi chú cũ để đồng bộ ghi chú này.";
export const NOTE_ERROR_TOO_LARGE = "Ghi chú quá lớn để đồng bộ (trên 4 MB).";
export const NOTE_ERROR_OTHER = "Ghi chú này chưa đồng bộ được.";

export interface SyncEntry {
  rev: number;
  fingerprint?: string;
  hashes?: MemberHashes;
}

export interface Tombstone {
  rev: number;
  kind: "deleted" | "unsynced";
}

export interface SyncState {
  userID: string | null;
  cursor: number;
  notes: Record<string, SyncEntry>;
  tombstones: Record<string, Tombstone>;
  ignored: string[];
  autoSync: boolean;
  autoSyncSince?: number;
}

/** What the engine asks of the native side (the command bridge has exactly these). */
export interface SyncCommands {
  syncUser(): Promise<string | null>;
  syncPull(after: number, limit: number): Promise<SyncRow[] | null>;
  syncPush(noteId: string, baseRev: number, body?: unknown, deleted?: string | null): Promise<SyncPushAnswer | null>;
  syncUsage(): Promise<SyncUsage | null>;
  syncRealtime(): Promise<RealtimeConnection | null>;
}

export interface HostChange {
  put: Note[];
  remove: string[];
  groups: Folder[];
}

/** The notes as the application model holds them. `apply` resolves true once the change is stored. */
export interface SyncHost {
  notes(): Note[];
  folders(): Folder[];
  apply(change: HostChange): Promise<boolean>;
}

export interface SyncTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(run: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface SyncStorage {
  read(key: string): string | null;
  write(key: string, value: string): void;
}

/** The interchange-record forms the engine works with; tests may wrap them to watch the calls. */
export interface RecordForms {
  toRecord: typeof toRecord;
  fromRecord: typeof fromRecord;
  keepImages: typeof keepImages;
  fingerprint: typeof fingerprint;
  memberHashes: typeof memberHashes;
  mergeRecords: typeof mergeRecords;
}

export interface SyncEngineDeps {
  commands: SyncCommands;
  host: SyncHost;
  clock: () => number;
  timers: SyncTimers;
  storage: SyncStorage;
  /** The page's WebSocket; without it no realtime notices are listened to. */
  WebSocket?: SocketConstructor;
  records?: Partial<RecordForms>;
}

export interface NoteSyncEngine {
  subscribe(listener: () => void): () => void;
  readonly version: number;
  isSynced(id: string): boolean;
  autoSync: boolean;
  enable(id: string): void;
  enableAll(): void;
  disable(id: string): void;
  forget(ids: string[], everywhere: boolean): Record<string, SyncEntry>;
  restore(entries: Record<string, SyncEntry>): void;
  notesChanged(): void;
  syncNow(): void;
  usage(): Promise<{ notes: number; bytes: number } | null>;
  readonly syncing: boolean;
  readonly error: string | null;
  readonly noteErrors: Readonly<Record<string, string>>;
  readonly lastSynced: number | null;
  noteError(id: string): string | undefined;
  start(): void;
  dispose(): void;
}

const isDemo = (note: Note) => note.isDemo === true || note.id === DEMO_NOTE_ID;
const isObject = (value: unknown): value is Record<string, unknown> =>
  typeof value === "object" && value !== null && !Array.isArray(value);
const isInteger = (value: unknown): value is number => Number.isSafeInteger(value);

function runErrorText(error: unknown): string {
  if (error === "offline") return RUN_ERROR_OFFLINE;
  if (error === "signed_out" || error === "not_configured") return RUN_ERROR_SIGNED_OUT;
  return RUN_ERROR_SERVER;
}

function noteErrorText(code: unknown): string {
  if (code === "quota") return NOTE_ERROR_QUOTA;
  if (code === "too_large") return NOTE_ERROR_TOO_LARGE;
  return NOTE_ERROR_OTHER;
}

/** Thrown when the notes could not be stored: the pass stops before it records anything. */
class SaveFailed extends Error {}

const defaults = (): SyncState => ({ userID: null, cursor: 0, notes: {}, tombstones: {}, ignored: [], autoSync: false });

function readEntry(value: unknown): SyncEntry | null {
  if (!isObject(value) || !isInteger(value.rev)) return null;
  const entry: SyncEntry = { rev: value.rev };
  if (typeof value.fingerprint === "string") entry.fingerprint = value.fingerprint;
  if (isObject(value.hashes)) entry.hashes = value.hashes as unknown as MemberHashes;
  return entry;
}

/** The stored state over the defaults, member by member; members of the wrong shape keep their default. */
export function loadSyncState(text: string | null): SyncState {
  const state = defaults();
  let stored: unknown;
  try {
    stored = text === null ? null : JSON.parse(text);
  } catch {
    return state;
  }
  if (!isObject(stored)) return state;
  if (typeof stored.userID === "string" || stored.userID === null) state.userID = stored.userID;
  if (isInteger(stored.cursor)) state.cursor = stored.cursor;
  if (isObject(stored.notes)) {
    for (const [id, value] of Object.entries(stored.notes)) {
      const entry = readEntry(value);
      if (entry) state.notes[id] = entry;
    }
  }
  if (isObject(stored.tombstones)) {
    for (const [id, value] of Object.entries(stored.tombstones)) {
      if (isObject(value) && isInteger(value.rev) && (value.kind === "deleted" || value.kind === "unsynced")) {
        state.tombstones[id] = { rev: value.rev, kind: value.kind };
      }
    }
  }
  if (Array.isArray(stored.ignored)) state.ignored = stored.ignored.filter((id): id is string => typeof id === "string");
  if (typeof stored.autoSync === "boolean") state.autoSync = stored.autoSync;
  if (typeof stored.autoSyncSince === "number" && Number.isFinite(stored.autoSyncSince)) state.autoSyncSince = stored.autoSyncSince;
  return state;
}

/**
 * The lists after a sync change: removed notes gone, put notes replacing theirs or added, the demo
 * note first and the rest newest first; collected folders added when their id is new.
 */
export function appliedLists(notes: readonly Note[], folders: readonly Folder[], change: HostChange): { notes: Note[]; folders: Folder[] } {
  const remove = new Set(change.remove);
  const put = new Map(change.put.map((n) => [n.id, n]));
  const kept = notes.filter((n) => !remove.has(n.id)).map((n) => put.get(n.id) ?? n);
  const present = new Set(kept.map((n) => n.id));
  const added = change.put.filter((n) => !present.has(n.id));
  const list = [...added, ...kept].sort((a, b) => {
    if (isDemo(a) !== isDemo(b)) return isDemo(a) ? -1 : 1;
    return a.createdAt < b.createdAt ? 1 : a.createdAt > b.createdAt ? -1 : 0;
  });
  const known = new Set(folders.map((f) => f.id));
  const newFolders = change.groups.filter((f) => !known.has(f.id) && known.add(f.id));
  return { notes: list, folders: newFolders.length ? [...folders, ...newFolders] : [...folders] };
}

/** Folders by id, and the one fact of a folder list a record depends on: the note's folder. */
class FolderIndex {
  private readonly byId: Map<string, Folder>;
  constructor(readonly list: readonly Folder[]) {
    this.byId = new Map(list.map((f) => [f.id, f]));
  }
  has(id: string) {
    return this.byId.has(id);
  }
  key(note: Note): string {
    const folder = note.groupID ? this.byId.get(note.groupID) : undefined;
    return folder ? `${folder.id}\u0000${folder.name}` : "";
  }
}

export function createNoteSyncEngine(deps: SyncEngineDeps): NoteSyncEngine {
  const { commands, host, clock, timers, storage } = deps;
  const forms: RecordForms = { toRecord, fromRecord, keepImages, fingerprint, memberHashes, mergeRecords, ...deps.records };

  let state = loadSyncState(storage.read(SYNC_STORAGE_KEY));
  let ignored = new Set(state.ignored);
  let version = 0;
  let syncing = false;
  let error: string | null = null;
  let noteErrors: Record<string, string> = {};
  let lastSynced: number | null = null;
  let running: Promise<void> | null = null;
  let again = false;
  let timer: unknown = null;
  let periodic: unknown = null;
  let started = false;
  let realtime: RealtimeNotices | null = null;
  const listeners = new Set<() => void>();
  // Notes are replaced, never changed in place, so a note object's record stays valid as long as
  // its folder does: idle passes find every fingerprint here without serialising anything.
  const fingerprints = new WeakMap<Note, { folder: string; fp: string }>();
  // The content refused as too large, per note: it is not sent again until it changes.
  const tooLarge = new Map<string, string>();

  // The text last written: an idle pass, which changes nothing, writes nothing.
  let written: string | null = null;

  function save() {
    state.ignored = [...ignored];
    const text = JSON.stringify(state);
    if (text === written) return;
    try {
      storage.write(SYNC_STORAGE_KEY, text);
      written = text;
    } catch {
      // Not remembered; the next change writes it again.
    }
  }

  function changed() {
    version += 1;
    for (const listener of [...listeners]) listener();
  }

  function setNoteError(id: string, text: string | null) {
    if (text === null) {
      if (!(id in noteErrors)) return;
      const { [id]: _gone, ...rest } = noteErrors;
      noteErrors = rest;
    } else if (noteErrors[id] !== text) {
      noteErrors = { ...noteErrors, [id]: text };
    }
  }

  function recordOf(note: Note, folders: FolderIndex): { record: NoteRecord; fp: string } {
    const record = forms.toRecord(note, folders.list as Folder[]);
    const fp = forms.fingerprint(record);
    fingerprints.set(note, { folder: folders.key(note), fp });
    return { record, fp };
  }

  /** The note's fingerprint and, when it had to be made for it, its record. */
  function fingerprintOf(note: Note, folders: FolderIndex): { fp: string; record?: NoteRecord } {
    const cached = fingerprints.get(note);
    if (cached && cached.folder === folders.key(note)) return { fp: cached.fp };
    return recordOf(note, folders);
  }

  function startNote(id: string) {
    if (id in state.notes) return;
    state.notes[id] = { rev: state.tombstones[id]?.rev ?? 0 };
    delete state.tombstones[id];
    ignored.delete(id);
  }

  function schedule(ms: number) {
    if (!started) return;
    if (running) {
      again = true;
      return;
    }
    if (timer !== null) timers.clearTimeout(timer);
    timer = timers.setTimeout(() => {
      timer = null;
      void run();
    }, ms);
  }

  function run(): Promise<void> {
    if (running) {
      again = true;
      return running;
    }
    syncing = true;
    changed();
    running = (async () => {
      try {
        do {
          again = false;
          await pass();
        } while (again);
      } finally {
        syncing = false;
        running = null;
        changed();
      }
    })();
    return running;
  }

  async function pass() {
    let user: string | null;
    try {
      user = await commands.syncUser();
    } catch {
      user = null;
    }
    if (typeof user !== "string" || user === "") return;
    if (state.userID !== null && state.userID !== user) {
      // Another account: nothing links this device's notes to it yet. Notes made before now
      // belong to the old account's choice and are not pushed into the new one by themselves.
      const { autoSync } = state;
      state = { ...defaults(), userID: user, autoSync };
      if (autoSync) state.autoSyncSince = clock();
      ignored = new Set();
      noteErrors = {};
      tooLarge.clear();
    } else {
      state.userID = user;
    }
    try {
      await pull();
      await pushTombstones();
      await pushNotes();
      error = null;
      lastSynced = clock();
    } catch (failure) {
      error = runErrorText(failure instanceof SaveFailed ? null : failure);
    }
    save();
    changed();
  }

  async function pull() {
    for (;;) {
      const before = state.cursor;
      const rows = await commands.syncPull(before, ROWS_PER_PULL);
      if (!Array.isArray(rows)) throw new Error("unreadable page");
      // The whole page is read and handed to the notes in one go, so no edit lands in between.
      const page = readPage(rows);
      if (page.put.size > 0 || page.remove.size > 0) {
        const stored = await host.apply({ put: [...page.put.values()], remove: [...page.remove], groups: page.groups });
        if (!stored) throw new SaveFailed();
      }
      // Only now that the notes are on disk does the state say they were received.
      for (const [id, entry] of page.entries) {
        if (entry) state.notes[id] = entry;
        else delete state.notes[id];
      }
      for (const id of page.tombstonesGone) delete state.tombstones[id];
      for (const id of page.applied) setNoteError(id, null);
      for (const [id, text] of page.errors) setNoteError(id, text);
      state.cursor = page.cursor;
      if (rows.length > 0) {
        save();
        changed();
      }
      if (rows.length < ROWS_PER_PULL || state.cursor === before) return;
    }
  }

  function readPage(rows: unknown[]) {
    const folders = new FolderIndex(host.folders());
    const local = new Map(host.notes().map((n) => [n.id, n]));
    const put = new Map<string, Note>();
    const remove = new Set<string>();
    const groups: Folder[] = [];
    const entries = new Map<string, SyncEntry | null>();
    const tombstonesGone = new Set<string>();
    const applied = new Set<string>();
    const errors = new Map<string, string>();
    let cursor = state.cursor;
    const entryOf = (id: string) => (entries.has(id) ? (entries.get(id) ?? undefined) : state.notes[id]);
    const withCollected = () => new FolderIndex([...folders.list, ...groups]);

    const applyRow = (row: SyncRow) => {
      const id = row.note_id;
      if (ignored.has(id)) return;
      const entry = entryOf(id);
      if (entry && entry.rev >= row.rev) return;
      if (row.deleted === "deleted") {
        if (entry) {
          entries.set(id, null);
          remove.add(id);
          put.delete(id);
        }
        tombstonesGone.add(id);
        return;
      }
      if (row.deleted === "unsynced") {
        if (entry) entries.set(id, null);
        tombstonesGone.add(id);
        return;
      }
      const body = row.body;
      if (body === null || body === undefined) return;
      if (state.tombstones[id] && !tombstonesGone.has(id)) return;
      const mine = put.get(id) ?? (remove.has(id) ? undefined : local.get(id));
      let next: Note;
      let folder: Folder | null;
      let newEntry: SyncEntry;
      const received = () => {
        const read = forms.fromRecord(body);
        return { note: mine ? forms.keepImages(read.note, mine) : read.note, folder: read.folder };
      };
      const known = mine ? fingerprintOf(mine, folders) : null;
      if (mine && entry?.fingerprint !== undefined && entry.fingerprint === known!.fp) {
        ({ note: next, folder } = received());
        newEntry = { rev: row.rev };
      } else if (mine) {
        // A merge may paper over what is missing in the body; the body must be readable itself.
        forms.fromRecord(body);
        const merged = forms.mergeRecords(known!.record ?? recordOf(mine, folders).record, body as NoteRecord, entry?.hashes);
        const read = forms.fromRecord(merged);
        next = forms.keepImages(read.note, mine);
        folder = read.folder;
        // The body's fingerprint, not the merged note's: the merge is pushed later in this pass.
        newEntry = { rev: row.rev, fingerprint: forms.fingerprint(body) };
      } else {
        ({ note: next, folder } = received());
        newEntry = { rev: row.rev };
      }
      newEntry.hashes = forms.memberHashes(body as NoteRecord);
      if (folder && !folders.has(folder.id) && !groups.some((g) => g.id === folder.id)) groups.push(folder);
      if (newEntry.fingerprint === undefined) newEntry.fingerprint = recordOf(next, withCollected()).fp;
      remove.delete(id);
      put.set(id, next);
      entries.set(id, newEntry);
      applied.add(id);
      errors.delete(id);
    };

    for (const raw of rows) {
      const row = raw as Partial<SyncRow> | null;
      const seq = isObject(row) && isInteger(row.seq) ? row.seq : null;
      const id = isObject(row) && typeof row.note_id === "string" && row.note_id !== "" ? row.note_id : null;
      const readable =
        seq !== null &&
        id !== null &&
        isInteger(row!.rev) &&
        (row!.deleted === null || row!.deleted === undefined || row!.deleted === "deleted" || row!.deleted === "unsynced") &&
        (row!.body === null || row!.body === undefined || isObject(row!.body));
      let ok = readable;
      if (readable) {
        try {
          applyRow(row as SyncRow);
        } catch {
          ok = false;
        }
      }
      // A row this device cannot read is passed over; its note keeps its entry and says so.
      if (!ok && id !== null) {
        errors.set(id, NOTE_ERROR_OTHER);
        applied.delete(id);
      }
      if (seq !== null) cursor = Math.max(cursor, seq);
    }
    return { put, remove, groups, entries, tombstonesGone, applied, errors, cursor };
  }

  async function pushTombstones() {
    for (const [id, tombstone] of Object.entries(state.tombstones)) {
      let base = tombstone.rev;
      for (let tries = 0; tries < PUSH_TRIES; tries += 1) {
        const answer = await commands.syncPush(id, base, null, tombstone.kind);
        if (isObject(answer) && "conflict" in answer && isInteger(answer.rev)) {
          base = answer.rev;
          continue;
        }
        break;
      }
      // Left alone when the note was restored or synced again meanwhile.
      if (state.tombstones[id] === tombstone) delete state.tombstones[id];
    }
  }

  async function pushNotes() {
    let list: Note[] | null = null;
    let byId = new Map<string, Note>();
    const current = (id: string) => {
      const now = host.notes();
      if (now !== list) {
        list = now;
        byId = new Map(now.map((n) => [n.id, n]));
      }
      return byId.get(id);
    };
    let folderIndex = new FolderIndex(host.folders());
    const currentFolders = () => {
      const now = host.folders();
      if (now !== folderIndex.list) folderIndex = new FolderIndex(now);
      return folderIndex;
    };
    for (const id of Object.keys(state.notes)) {
      const entry = state.notes[id];
      if (!entry) continue;
      const note = current(id);
      if (!note) {
        delete state.notes[id];
        setNoteError(id, null);
        continue;
      }
      if (note.saving || isDemo(note)) continue;
      let folders = currentFolders();
      const known = fingerprintOf(note, folders);
      let fp = known.fp;
      if (fp === entry.fingerprint && entry.rev > 0) continue;
      if (tooLarge.get(id) === fp) continue;
      let record = known.record ?? recordOf(note, folders).record;
      let base = entry.rev;
      let baseHashes = entry.hashes;
      for (let tries = 0; tries < PUSH_TRIES; tries += 1) {
        const answer: unknown = await commands.syncPush(id, base, record, null);
        if (isObject(answer) && "error" in answer) {
          setNoteError(id, noteErrorText(answer.error));
          if (answer.error === "too_large") tooLarge.set(id, fp);
          else tooLarge.delete(id);
          changed();
          break;
        }
        if (isObject(answer) && "conflict" in answer && isInteger(answer.rev)) {
          if (answer.body !== null && answer.body !== undefined) {
            let merged: { note: Note; folder: Folder | null };
            try {
              if (!isObject(answer.body)) throw new Error("unreadable body");
              forms.fromRecord(answer.body);
              merged = forms.fromRecord(forms.mergeRecords(record, answer.body as NoteRecord, baseHashes));
            } catch {
              // Never written over: a stored record this device cannot read.
              setNoteError(id, NOTE_ERROR_OTHER);
              changed();
              break;
            }
            const mine = current(id);
            if (!mine) break;
            const next = forms.keepImages(merged.note, mine);
            const groups = merged.folder && !currentFolders().has(merged.folder.id) ? [merged.folder] : [];
            if (!(await host.apply({ put: [next], remove: [], groups }))) throw new SaveFailed();
            baseHashes = forms.memberHashes(answer.body as NoteRecord);
            folders = currentFolders();
            ({ record, fp } = recordOf(next, folders));
          }
          base = answer.rev;
          continue;
        }
        if (isObject(answer) && isInteger(answer.rev)) {
          if (state.notes[id]) state.notes[id] = { rev: answer.rev, fingerprint: fp, hashes: forms.memberHashes(record) };
          setNoteError(id, null);
          tooLarge.delete(id);
          changed();
          break;
        }
        // An answer that says nothing readable: unknown whether it was stored, so nothing is recorded.
        setNoteError(id, NOTE_ERROR_OTHER);
        changed();
        break;
      }
    }
  }

  function syncNow() {
    schedule(0);
  }

  // New notes start syncing by themselves while auto-sync is on and the account is known.
  function autoStart() {
    if (!state.autoSync || !state.userID) return;
    const since = state.autoSyncSince ?? 0;
    let any = false;
    for (const note of host.notes()) {
      const id = note.id;
      if (isDemo(note) || note.saving || id in state.notes || ignored.has(id) || id in state.tombstones) continue;
      if (!(Date.parse(note.createdAt) >= since)) continue;
      startNote(id);
      any = true;
    }
    if (any) {
      save();
      changed();
    }
  }

  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    get version() {
      return version;
    },
    isSynced: (id) => id in state.notes,
    get autoSync() {
      return state.autoSync;
    },
    set autoSync(on: boolean) {
      if (on === state.autoSync) return;
      state.autoSync = on;
      if (on) state.autoSyncSince = clock();
      else delete state.autoSyncSince;
      save();
      changed();
    },
    enable(id) {
      startNote(id);
      save();
      changed();
      syncNow();
    },
    enableAll() {
      for (const note of host.notes()) if (!isDemo(note) && !note.saving) startNote(note.id);
      save();
      changed();
      syncNow();
    },
    disable(id) {
      const entry = state.notes[id];
      if (!entry) return;
      delete state.notes[id];
      setNoteError(id, null);
      tooLarge.delete(id);
      if (entry.rev > 0) state.tombstones[id] = { rev: entry.rev, kind: "unsynced" };
      save();
      changed();
      syncNow();
    },
    forget(ids, everywhere) {
      const removed: Record<string, SyncEntry> = {};
      for (const id of ids) {
        const entry = state.notes[id];
        if (!entry) continue;
        removed[id] = entry;
        delete state.notes[id];
        setNoteError(id, null);
        tooLarge.delete(id);
        if (everywhere && entry.rev > 0) state.tombstones[id] = { rev: entry.rev, kind: "deleted" };
        if (!everywhere) ignored.add(id);
      }
      if (Object.keys(removed).length > 0) {
        save();
        changed();
        schedule(FORGET_DELAY_MS);
      }
      return removed;
    },
    restore(entries) {
      for (const [id, entry] of Object.entries(entries)) {
        state.notes[id] = entry;
        delete state.tombstones[id];
        ignored.delete(id);
      }
      save();
      changed();
    },
    notesChanged() {
      autoStart();
      if (Object.keys(state.notes).length > 0) schedule(EDIT_DELAY_MS);
    },
    syncNow,
    usage() {
      return commands.syncUsage().then(
        (answer) => (isObject(answer) && typeof answer.notes === "number" && typeof answer.bytes === "number" ? { notes: answer.notes, bytes: answer.bytes } : null),
        () => null,
      );
    },
    get syncing() {
      return syncing;
    },
    get error() {
      return error;
    },
    get noteErrors() {
      return noteErrors;
    },
    get lastSynced() {
      return lastSynced;
    },
    noteError: (id) => noteErrors[id],
    start() {
      if (started) return;
      started = true;
      periodic = timers.setInterval(syncNow, PERIODIC_MS);
      if (deps.WebSocket) {
        realtime = createRealtimeNotices({
          connection: () => commands.syncRealtime(),
          WebSocket: deps.WebSocket,
          timers,
          onNotice: () => schedule(NOTICE_DELAY_MS),
        });
        realtime.start();
      }
      autoStart();
      syncNow();
    },
    dispose() {
      if (!started) return;
      started = false;
      if (timer !== null) timers.clearTimeout(timer);
      timer = null;
      if (periodic !== null) timers.clearInterval(periodic);
      periodic = null;
      realtime?.stop();
      realtime = null;
    },
  };
}
