// The page's one application model, created once by the main window's page and handed to every
// page: the recording session, the notes and folders, the account status, note sync, the note and
// live chats, the AI documents and, in the main window, the file job controller. Web video joins it
// from its own module and until then is absent.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { requestSignIn } from "../account";
import {
  useBackgroundTitling,
  useLiveChat,
  useNoteChat,
  useNoteDocuments,
  type LiveChatModel,
  type NoteChatModel,
  type NoteDocuments,
} from "../ai";
import { createFileJobController, type FileJobActions, type FileJobState } from "../filejobs";
import { readKey, removeKey, writeKey } from "../lib/storage";
import type { Folder, Note } from "../lib/note-record";
import { DEMO_NOTE_ID, demoNote, emptyNote, newId, restoredDraft } from "../notes";
import {
  createSessionController,
  sendMicGate,
  sessionMembers,
  useMeetingGuard,
  type NoteSide,
  type SessionController,
  type SessionMembers,
} from "../session";
import { bridge, isDesktop } from "../shell/bridge";
import { currentShell } from "../shell/shell-api";
import type { AccountStatus, StoredNotes } from "../shell/records";
import { appliedLists, createNoteSyncEngine, type NoteSyncEngine, type SocketConstructor } from "../sync";
import { replayChange, type EarlyChange, type Lists } from "./early-changes";
import { acceptableName, withoutFolder } from "./folders";

export type FileJobPhase = "fetching" | "uploading" | "processing" | "summarizing" | "writing" | string;

const RUNNING_PHASES = new Set(["fetching", "uploading", "processing", "summarizing", "writing"]);
/** The sidebar marks the file page while a job is in one of these phases. */
export const fileJobRunning = (phase: FileJobPhase | null | undefined): boolean => !!phase && RUNNING_PHASES.has(phase);

export interface ApplicationModel extends SessionMembers {
  notes: Note[];
  noteGroups: Folder[];
  notesLoaded: boolean;
  savingNoteID: string;
  savingNoteGroupID: string;
  /** The file and link page's job: a fresh snapshot per change; absent outside the main window. */
  fileJob: (FileJobState & FileJobActions) | null;
  sync: NoteSyncEngine;
  noteDocuments: NoteDocuments;
  noteChat: NoteChatModel;
  liveChat: LiveChatModel;
  account: AccountStatus | null;
  refreshAccount(): Promise<void>;
  setNotes(notes: Note[], folders?: Folder[]): void;
  newNote(folderId: string | null): string;
  /** Resolves true once the list with the note is stored. */
  addNote(note: Note): Promise<boolean>;
  saveWatchNote(note: Note): void;
  updateNote(id: string, changes: Partial<Note>): void;
  deleteNotes(ids: string[]): Note[];
  deleteNote(id: string): Note[];
  restoreNotes(notes: Note[]): void;
  createGroup(name: string): string | null;
  renameGroup(id: string, name: string): boolean;
  deleteGroup(id: string): void;
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
const isDemo = (n: Note) => n.isDemo === true || n.id === DEMO_NOTE_ID;
const ACCOUNT_REFRESH_MS = 60_000;
// Windows share local storage: a second controller would resume the same stored job.
const ownsFileJobs = (): boolean => !isDesktop || currentShell()?.label === "main";

const pageTimers = {
  setTimeout: (run: () => void, ms: number): unknown => setTimeout(run, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (run: () => void, ms: number): unknown => setInterval(run, ms),
  clearInterval: (h: unknown) => clearInterval(h as ReturnType<typeof setInterval>),
};

/** What `save_notes` stores: no demo note, no `saving` marks. */
export function storedForm(notes: readonly Note[], groups: readonly Folder[]) {
  return {
    notes: notes.filter((n) => !isDemo(n)).map(({ saving: _saving, ...rest }) => rest),
    groups,
  };
}

export function useApplicationModel(): ApplicationModel {
  const [pageStart] = useState(() => Date.now());
  const [state, setState] = useState(() => ({ notes: [demoNote(pageStart)], groups: [] as Folder[] }));
  const current = useRef(state);
  const [notesLoaded, setNotesLoaded] = useState(false);
  const [saving, setSavingState] = useState({ id: "", folder: "" });
  const savingRef = useRef(saving);
  const sessionRef = useRef<SessionController | null>(null);
  // One status line for the session and the notes: whichever finished last speaks.
  const setStatus = useCallback((status: string) => sessionRef.current?.setStatus(status), []);
  const [account, setAccount] = useState<AccountStatus | null>(null);
  // Until the stored notes are read, nothing may be saved: a save would replace them. Changes made
  // meanwhile are kept and replayed on the loaded lists; a failed load is tried again at the next
  // change, and nothing is saved until one succeeds.
  const loading = useRef({ state: "idle" as "idle" | "loading" | "failed" | "loaded", error: "" });
  const early = useRef<EarlyChange[]>([]);
  const aliases = useRef(new Map<string, string>());
  const alive = useRef(true);
  const loadRef = useRef<() => void>(() => undefined);
  // Waiting for the stored notes: told when a load succeeds, or fails with its error.
  const notesWaiters = useRef<Array<{ loaded(): void; failed(error: string): void }>>([]);

  // The list is replaced first and stored afterwards: the page never waits for a save, and the
  // bridge's chain keeps the saves in order.
  const lastStoreError = useRef("");
  const store = useCallback((notes: Note[], groups: Folder[], failure = "Không lưu được ghi chú: ") => {
    const before = current.current;
    current.current = { notes, groups };
    setState(current.current);
    if (!isDesktop) return Promise.resolve(false); // outside the application nothing is stored
    if (loading.current.state !== "loaded") {
      early.current.push({ before, after: current.current });
      if (loading.current.state === "failed") loadRef.current();
      return Promise.resolve(false);
    }
    return bridge.saveNotes(storedForm(notes, groups)).then(
      () => true,
      (error) => {
        lastStoreError.current = failure + errorText(error);
        setStatus(lastStoreError.current);
        return false;
      },
    );
  }, []);

  const setNotes = useCallback(
    (notes: Note[], folders?: Folder[]) => void store(notes, folders ?? current.current.groups),
    [store],
  );

  // Note sync, created once. What it receives goes through the same store as every other change,
  // and it hears whether the save succeeded before it records anything as received.
  const [sync] = useState(() =>
    createNoteSyncEngine({
      commands: bridge,
      host: {
        notes: () => current.current.notes,
        folders: () => current.current.groups,
        apply(change) {
          const next = appliedLists(current.current.notes, current.current.groups, change);
          return store(next.notes, next.folders);
        },
      },
      clock: Date.now,
      timers: pageTimers,
      storage: { read: readKey, write: writeKey },
      WebSocket: typeof WebSocket === "undefined" ? undefined : (WebSocket as unknown as SocketConstructor),
    }),
  );

  // Resolves once the answer is in the model, so the account dialog can wait for it.
  const refreshAccount = useCallback((): Promise<void> => {
    if (!isDesktop) return Promise.resolve();
    return bridge.accountStatus().then(setAccount, () => undefined);
  }, []);

  const restoreDraft = useCallback(async () => {
    const draft = await bridge.loadDraft().catch(() => null);
    if (!alive.current || !draft || current.current.notes.some((n) => n.id === draft.id)) return;
    const restored = restoredDraft(draft);
    const [demo, ...rest] = current.current.notes;
    const saved = await store([demo, restored, ...rest], current.current.groups, "Không lưu được cuộc họp khôi phục: ");
    if (!saved) return; // the draft stays for the next start
    if (alive.current) setStatus(`Đã khôi phục “${restored.title}” vào Ghi chú (phiên trước bị ngắt giữa chừng)`);
    await bridge.clearDraft().catch(() => undefined);
  }, [store]);

  const load = useCallback(async () => {
    if (!isDesktop || loading.current.state === "loading" || loading.current.state === "loaded") return;
    loading.current.state = "loading";
    let loaded: StoredNotes;
    try {
      loaded = await bridge.loadNotes();
    } catch (error) {
      const text = "Không đọc được ghi chú: " + errorText(error);
      loading.current = { state: "failed", error: text };
      if (alive.current) setStatus(text);
      for (const waiter of notesWaiters.current.splice(0)) waiter.failed(text);
      return;
    }
    const failedBefore = loading.current.error;
    loading.current = { state: "loaded", error: "" };
    let lists: Lists = { notes: [demoNote(pageStart), ...loaded.notes.filter((n) => !isDemo(n))], groups: loaded.groups };
    for (const change of early.current) lists = replayChange(lists, change, isDemo, aliases.current);
    early.current = [];
    if (!alive.current) return;
    if (failedBefore && sessionRef.current?.getState().status === failedBefore) setStatus("");
    void store(lists.notes, lists.groups);
    setNotesLoaded(true);
    for (const waiter of notesWaiters.current.splice(0)) waiter.loaded();
    await restoreDraft();
  }, [pageStart, restoreDraft, store]);
  loadRef.current = () => void load();

  useEffect(() => {
    if (!isDesktop) return;
    alive.current = true;
    void load();
    refreshAccount();
    const timer = setInterval(refreshAccount, ACCOUNT_REFRESH_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [load, refreshAccount]);

  // Sync runs only in the application and once the stored notes are known: before that the list
  // holds the demo note alone, and a pass would take every synced note for deleted.
  useEffect(() => {
    if (!isDesktop || !notesLoaded) return;
    sync.start();
    const focused = () => sync.syncNow();
    window.addEventListener("focus", focused);
    return () => {
      window.removeEventListener("focus", focused);
      sync.dispose();
    };
  }, [sync, notesLoaded]);

  // Every later change of the list (the loaded list itself is covered by the start).
  const notesSeen = useRef<Note[] | null>(null);
  useEffect(() => {
    if (!isDesktop || !notesLoaded) return;
    if (notesSeen.current !== null && notesSeen.current !== state.notes) sync.notesChanged();
    notesSeen.current = state.notes;
  }, [sync, notesLoaded, state.notes]);

  // A newly known or different account e-mail: sync at once (the user id may have changed with it).
  const emailSeen = useRef<string | null | undefined>(undefined);
  const email = account?.email ?? null;
  useEffect(() => {
    if (!isDesktop || !notesLoaded) return;
    const before = emailSeen.current;
    emailSeen.current = email;
    if (before !== undefined && email !== null && email !== before) sync.syncNow();
  }, [sync, notesLoaded, email]);

  // The demo note always heads the list; new notes go right after it.
  const putFirst = useCallback((note: Note, list: Note[]) => {
    const [head, ...rest] = list;
    return isDemo(head) ? [head, note, ...rest] : [note, ...list];
  }, []);

  const actions = useMemo(() => {
    const now = () => current.current;
    const deleteNotes = (ids: string[]) => {
      const removed = now().notes.filter((n) => ids.includes(n.id) && !isDemo(n));
      if (removed.length) setNotes(now().notes.filter((n) => !removed.includes(n)));
      return removed;
    };
    return {
      setNotes,
      newNote(folderId: string | null) {
        const note = emptyNote(folderId);
        setNotes(putFirst(note, now().notes));
        return note.id;
      },
      // A note added again (a save tried once more) replaces its earlier copy.
      addNote: (note: Note) => store(putFirst(note, now().notes.filter((n) => n.id !== note.id)), now().groups),
      saveWatchNote(note: Note) {
        void store(putFirst(note, now().notes.filter((n) => n.id !== note.id)), now().groups, "Không lưu được ghi chú video: ");
      },
      updateNote(id: string, changes: Partial<Note>) {
        if (id === DEMO_NOTE_ID) return;
        setNotes(
          now().notes.map((n) => {
            if (n.id !== id || isDemo(n)) return n;
            const next: Note = { ...n, ...changes, updatedAt: new Date().toISOString() };
            if ("title" in changes) next.titleEdited = true;
            if ("summary" in changes) delete next.structuredSummary;
            return next;
          }),
        );
      },
      deleteNotes,
      deleteNote: (id: string) => deleteNotes([id]),
      restoreNotes(notes: Note[]) {
        const fresh = notes.filter((n) => !now().notes.some((m) => m.id === n.id));
        let list = now().notes;
        for (const n of [...fresh].reverse()) list = putFirst(n, list);
        setNotes(list);
      },
      createGroup(name: string) {
        const accepted = acceptableName(now().groups, name);
        if (accepted === null) return null;
        const folder = { id: newId(), name: accepted };
        setNotes(now().notes, [...now().groups, folder]);
        return folder.id;
      },
      renameGroup(id: string, name: string) {
        const accepted = acceptableName(now().groups, name, id);
        if (accepted === null) return false;
        setNotes(now().notes, now().groups.map((f) => (f.id === id ? { ...f, name: accepted } : f)));
        return true;
      },
      deleteGroup(id: string) {
        const next = withoutFolder(now().notes, now().groups, id);
        setNotes(next.notes, next.folders);
      },
    };
  }, [putFirst, setNotes, store]);

  // The AI documents of the notes, and titles for notes that still carry an automatic one: both
  // read the latest list and store through the notes setter.
  const notesHost = useMemo(() => ({ notes: () => current.current.notes, setNotes: (list: Note[]) => setNotes(list) }), [setNotes]);
  const noteDocuments = useNoteDocuments({ commands: bridge, desktop: isDesktop, host: notesHost, newId });
  useBackgroundTitling(state.notes, isDesktop && notesLoaded, { commands: bridge, host: notesHost });

  // The chat with each note (its history is stored with the note; the demo note keeps it on screen
  // only) and the live chat of a running meeting, which reads the session's transcript and summary.
  const noteChat = useNoteChat({
    askNote: bridge.askNote,
    desktop: isDesktop,
    now: () => new Date(),
    newId,
    notes: () => current.current.notes,
    setMessages(id, messages) {
      const stamp = new Date().toISOString();
      setNotes(current.current.notes.map((n) => (n.id !== id ? n : isDemo(n) ? { ...n, chatMessages: messages } : { ...n, chatMessages: messages, updatedAt: stamp })));
    },
  });
  const liveChat = useLiveChat({
    askNote: bridge.askNote,
    desktop: isDesktop,
    now: () => new Date(),
    newId,
    source: () => {
      const st = sessionRef.current?.getState();
      return { title: "Cuộc họp đang diễn ra", summary: st?.overallSummary ?? "", entries: st?.entries ?? [] };
    },
  });

  // The recording session, created once; it reaches the notes through this side of the model.
  const heard = useRef<() => void>(() => undefined);
  const [session] = useState(() => {
    const notes: NoteSide = {
      list: () => current.current.notes,
      show(list) {
        current.current = { ...current.current, notes: list };
        setState(current.current);
      },
      store: (list, failure) => store(list, current.current.groups, failure),
      setSaving(id, folder) {
        savingRef.current = { id, folder };
        setSavingState(savingRef.current);
      },
      saving: () => savingRef.current,
    };
    const controller = createSessionController({
      bridge,
      desktop: isDesktop,
      now: Date.now,
      timers: {
        setTimeout: (run, ms) => setTimeout(run, ms),
        clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
        setInterval: (run, ms) => setInterval(run, ms),
        clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
      },
      newId,
      readKey,
      writeKey,
      notes,
      requestSignIn,
      sendMicGate,
      heard: () => heard.current(),
      // Read-aloud, dubbing, browser voices and voice profiles take their messages here once built.
      takers: () => [],
      liveChat: { messages: () => liveChat.controller.get().messages, reset: () => liveChat.controller.reset() },
    });
    sessionRef.current = controller;
    return controller;
  });
  const sessionState = useSyncExternalStore(session.subscribe, session.getState, session.getState);
  useEffect(() => {
    session.init();
    return () => session.dispose();
  }, [session]);
  const guard = useMeetingGuard({
    capturing: sessionState.capturing,
    paused: sessionState.capturing && sessionState.paused,
    balanceSeconds: typeof account?.balanceSeconds === "number" ? account.balanceSeconds : null,
    pause: session.pause,
  });
  heard.current = guard.heard;
  const members = useMemo(() => sessionMembers(sessionState, session, guard), [sessionState, session, guard]);

  // The file job controller, created once and in the main window only.
  const documentsRef = useRef(noteDocuments);
  documentsRef.current = noteDocuments;
  const [fileJobs] = useState(() =>
    ownsFileJobs()
      ? createFileJobController({
          bridge,
          desktop: isDesktop,
          now: Date.now,
          timers: { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
          storage: { read: readKey, write: writeKey, remove: removeKey },
          newId,
          host: {
            // After a failed load the notes are read again; failing again, the wait fails with it.
            notesLoaded: () => {
              if (loading.current.state === "loaded") return Promise.resolve();
              const waiting = new Promise<void>((loaded, failed) => notesWaiters.current.push({ loaded, failed }));
              if (loading.current.state === "failed") loadRef.current();
              return waiting;
            },
            addNote: async (note) => {
              lastStoreError.current = "";
              return (await actions.addNote(note)) ? null : lastStoreError.current || "Không lưu được ghi chú.";
            },
            refreshAccount,
            requestSignIn,
            writeDocument: (noteId, options) => documentsRef.current.write(noteId, options),
          },
        })
      : null,
  );
  const noFileJobs = useCallback(() => () => undefined, []);
  const fileJobState = useSyncExternalStore(fileJobs?.subscribe ?? noFileJobs, () => fileJobs?.getState() ?? null, () => fileJobs?.getState() ?? null);
  useEffect(() => {
    if (!fileJobs) return;
    fileJobs.init();
    return () => fileJobs.dispose();
  }, [fileJobs]);
  const fileJob = useMemo(() => (fileJobs && fileJobState ? { ...fileJobState, ...fileJobs } : null), [fileJobs, fileJobState]);

  return {
    ...members,
    notes: state.notes,
    noteGroups: state.groups,
    notesLoaded,
    savingNoteID: saving.id,
    savingNoteGroupID: saving.folder,
    fileJob,
    sync,
    noteDocuments,
    noteChat,
    liveChat,
    account,
    refreshAccount,
    ...actions,
  };
}
