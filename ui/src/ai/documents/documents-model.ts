// The notes' AI documents: a note becomes a `write_document` request, and what comes back is kept in
// the note with the digest the writer may reuse next time. One writing per note at a time; its
// status lives in memory only.
import type { Note, NoteDocument } from "../../lib/note-record";
import type { Bridge } from "../../shell/bridge";
import type { WriteProgress, WrittenDocument } from "../../shell/records";
import { DEMO_NOTE_ID } from "../../notes";
import { linesSize, reusableDigest, transcriptLines, type DocumentLength } from "./kinds";

export const OUTSIDE_APP_WRITE = "Hãy mở ứng dụng Quorvane để dùng AI viết.";

export interface WriteOptions {
  kind: string;
  length: DocumentLength | string;
  instruction: string;
  /** The document being revised; absent for a new one. */
  reviseId?: string;
}

export interface WriterStatus {
  options: WriteOptions;
  progress?: WriteProgress;
  error?: string;
}

export interface NoteDocuments {
  statuses: Readonly<Record<string, WriterStatus>>;
  /** Resolves to the written document's id, or nothing when the writing was ignored or failed. */
  write(noteId: string, options: WriteOptions): Promise<string | undefined>;
  save(noteId: string, documentId: string, markdown: string): void;
  remove(noteId: string, documentId: string): void;
  dismiss(noteId: string): void;
}

export interface DocumentsHost {
  notes(): Note[];
  /** Replaces the list and stores it. */
  setNotes(notes: Note[]): void;
}

export interface DocumentsDeps {
  commands: Pick<Bridge, "writeDocument">;
  desktop: boolean;
  host: DocumentsHost;
  newId(): string;
  now?(): Date;
}

export interface DocumentsController extends NoteDocuments {
  subscribe(listener: () => void): () => void;
  getState(): Readonly<Record<string, WriterStatus>>;
}

export const isRunning = (status: WriterStatus | undefined): boolean => !!status && status.error === undefined;

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));
const isDemo = (n: Note) => n.isDemo === true || n.id === DEMO_NOTE_ID;
const documentsOf = (n: Note): NoteDocument[] => (Array.isArray(n.documents) ? n.documents : []);

export function createNoteDocuments(deps: DocumentsDeps): DocumentsController {
  const now = () => (deps.now ? deps.now() : new Date()).toISOString();
  let statuses: Record<string, WriterStatus> = {};
  // The writing each note's status belongs to: progress or answers of any other are dropped.
  const runs = new Map<string, object>();
  const listeners = new Set<() => void>();

  const setStatus = (noteId: string, status: WriterStatus | undefined) => {
    const next = { ...statuses };
    if (status) next[noteId] = status;
    else delete next[noteId];
    statuses = next;
    for (const listener of [...listeners]) listener();
  };

  // Applies a change to one stored note, unless it is gone or the demo note.
  const change = (noteId: string, edit: (note: Note) => Note | null) => {
    const list = deps.host.notes();
    let changed = false;
    const next = list.map((n) => {
      if (n.id !== noteId || isDemo(n)) return n;
      const edited = edit(n);
      if (!edited || edited === n) return n;
      changed = true;
      return edited;
    });
    if (changed) deps.host.setNotes(next);
    return changed;
  };

  async function write(noteId: string, options: WriteOptions): Promise<string | undefined> {
    const note = deps.host.notes().find((n) => n.id === noteId);
    if (!note || isDemo(note) || isRunning(statuses[noteId])) return undefined;
    const lines = transcriptLines(note);
    const size = linesSize(lines);
    const revised = options.reviseId ? documentsOf(note).find((d) => d.id === options.reviseId) : undefined;
    const run = {};
    runs.set(noteId, run);
    setStatus(noteId, { options });
    if (!deps.desktop) {
      runs.delete(noteId);
      setStatus(noteId, { options, error: OUTSIDE_APP_WRITE });
      return undefined;
    }
    const current = () => runs.get(noteId) === run;
    let written: WrittenDocument;
    try {
      written = await deps.commands.writeDocument(
        {
          title: typeof note.title === "string" ? note.title : "",
          lines,
          digest: reusableDigest(note, lines),
          current: revised && typeof revised.markdown === "string" ? revised.markdown : "",
          kind: options.kind,
          length: options.length,
          instruction: options.instruction.trim(),
        },
        (progress) => {
          if (current()) setStatus(noteId, { options, progress });
        },
      );
    } catch (error) {
      if (!current()) return undefined;
      runs.delete(noteId);
      setStatus(noteId, { options, error: errorText(error) });
      return undefined;
    }
    if (!current()) return undefined;
    runs.delete(noteId);
    const at = now();
    const instruction = options.instruction.trim();
    const document: NoteDocument = {
      id: revised?.id ?? deps.newId(),
      kind: options.kind,
      length: options.length,
      markdown: written.markdown,
      createdAt: revised?.createdAt ?? at,
      updatedAt: at,
    };
    if (instruction) document.instruction = instruction;
    if (written.incomplete) document.incomplete = true;
    const parts = Array.isArray(written.digest) ? written.digest : [];
    const stored = change(noteId, (n) => {
      const list = documentsOf(n);
      const at_ = revised ? list.findIndex((d) => d.id === revised.id) : -1;
      const documents = at_ >= 0 ? list.map((d, i) => (i === at_ ? document : d)) : [document, ...list];
      const next: Note = { ...n, documents, updatedAt: at };
      if (parts.length > 0) next.digest = { size, parts };
      return next;
    });
    setStatus(noteId, undefined);
    return stored ? document.id : undefined;
  }

  return {
    get statuses() {
      return statuses;
    },
    getState: () => statuses,
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
    write,
    save(noteId, documentId, markdown) {
      const at = now();
      change(noteId, (n) => {
        const list = documentsOf(n);
        if (!list.some((d) => d.id === documentId && d.markdown !== markdown)) return null;
        const documents = list.map((d) => (d.id === documentId ? { ...d, markdown, updatedAt: at } : d));
        return { ...n, documents, updatedAt: at };
      });
    },
    remove(noteId, documentId) {
      change(noteId, (n) => {
        const list = documentsOf(n);
        if (!list.some((d) => d.id === documentId)) return null;
        return { ...n, documents: list.filter((d) => d.id !== documentId) };
      });
    },
    dismiss(noteId) {
      const status = statuses[noteId];
      if (status && !isRunning(status)) setStatus(noteId, undefined);
    },
  };
}
