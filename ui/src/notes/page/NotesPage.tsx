// The notes page: the list of the sidebar's scope with search, calendar and selection mode, the
// selected note with its editor, AI panels and transcript, deletion with undo, and the note chat.
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { NoteChatPanel } from "../../ai";
import type { Note } from "../../lib/note-record";
import { readKey, writeKey } from "../../lib/storage";
import type { ApplicationModel } from "../../model";
import { dayKey } from "../text-forms";
import { clickSelection, dayCounts, isDeletable, isUntouched, listedNotes, toggleAll, warmSearch } from "./list";
import NoteBoundary from "./NoteBoundary";
import NotesList from "./NotesList";
import NoteView, { type Tab } from "./NoteView";
import type { TranscriptHandle } from "./TranscriptDisclosure";
import "./notes-page.css";

const EVIDENCE_KEY = "summaryEvidenceShown";
const UNDO_MS = 6000;

type SyncEntries = ReturnType<ApplicationModel["sync"]["forget"]>;

interface Props {
  model: ApplicationModel;
  /** "all", "inbox" or a folder id. */
  scope: string;
  /** A note to open (a shared link was just saved); opened when it changes. */
  openNoteId?: string | null;
}

interface Undo {
  notes: Note[];
  entries: SyncEntries;
}

const untitled = (note: Note) => (typeof note.title === "string" && note.title !== "" ? note.title : "Chưa có tiêu đề");

/** Re-renders on every change of the sync engine, for the synced marks. */
function useSyncVersion(model: ApplicationModel): void {
  const [, bump] = useState(0);
  useEffect(() => model.sync.subscribe(() => bump((n) => n + 1)), [model.sync]);
}

// Brings a transcript entry to the middle of the transcript's box, and the box into the note column's
// view. Only these two scroll: the page around them stays where it is.
function centre(entry: HTMLElement): void {
  const box = entry.closest<HTMLElement>(".transcript-entries");
  const column = entry.closest<HTMLElement>(".note-column");
  if (!box) return;
  const b = box.getBoundingClientRect();
  if (column) {
    const c = column.getBoundingClientRect();
    if (b.top < c.top || b.bottom > c.bottom) column.scrollTo?.({ top: column.scrollTop + (b.top - c.top) - 12, behavior: "smooth" });
  }
  const e = entry.getBoundingClientRect();
  box.scrollTo?.({ top: box.scrollTop + (e.top + e.height / 2) - (b.top + b.height / 2), behavior: "smooth" });
}

export default function NotesPage({ model, scope, openNoteId }: Props) {
  useSyncVersion(model);
  const [query, setQuery] = useState("");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [day, setDay] = useState<string | null>(null);
  const [tab, setTab] = useState<Tab>("summary");
  const [documentId, setDocumentId] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  const [highlight, setHighlight] = useState<ReadonlySet<string>>(new Set());
  const [expanded, setExpanded] = useState(false);
  const [transcriptOpen, setTranscriptOpen] = useState(false);
  const [selecting, setSelecting] = useState(false);
  const [picked, setPicked] = useState<ReadonlySet<string>>(new Set());
  const [anchor, setAnchor] = useState<string | null>(null);
  const [question, setQuestion] = useState<string[] | null>(null);
  const [undo, setUndo] = useState<Undo | null>(null);
  const [freshId, setFreshId] = useState<string | null>(null);
  const [evidenceShown, setEvidenceShownState] = useState(() => readKey(EVIDENCE_KEY) === "1");
  const undoTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const transcript = useRef<TranscriptHandle>(null);

  const scoped = useMemo(() => listedNotes(model.notes, scope, model.noteGroups, query), [model.notes, scope, model.noteGroups, query]);
  const counts = useMemo(() => dayCounts(scoped), [scoped]);
  const visible = useMemo(() => (day ? scoped.filter((n) => dayKey(n.createdAt) === day) : scoped), [scoped, day]);
  const shown = visible.find((n) => n.id === selectedId) ?? visible[0] ?? null;
  const shownId = shown?.id ?? null;

  // The first search should not wait for every note to be folded.
  useEffect(() => warmSearch(model.notes), [model.notes]);

  // The latest notes for checks made after a change was committed.
  const notesNow = useRef(model.notes);
  notesNow.current = model.notes;

  // Another scope starts from its own list.
  const firstScope = useRef(true);
  useEffect(() => {
    if (firstScope.current) {
      firstScope.current = false;
      return;
    }
    setSelectedId(null);
    setDay(null);
  }, [scope]);

  // A note opened from elsewhere is shown whatever the search or day said.
  useEffect(() => {
    if (!openNoteId) return;
    setQuery("");
    setDay(null);
    setSelectedId(openNoteId);
  }, [openNoteId]);

  // A note created here and left as it was does not outlive being left. Checked once the switch is
  // committed, so an edit saved as the editor went away counts.
  const freshIds = useRef(new Set<string>());
  const shownBefore = useRef<string | null>(null);
  const modelNow = useRef(model);
  modelNow.current = model;
  useEffect(() => {
    const before = shownBefore.current;
    shownBefore.current = shownId;
    if (before === null || before === shownId || !freshIds.current.has(before)) return;
    freshIds.current.delete(before);
    setTimeout(() => {
      const note = notesNow.current.find((n) => n.id === before);
      if (note && isUntouched(note)) modelNow.current.deleteNote(before);
    }, 0);
  }, [shownId]);

  // What belongs to one note ends with it.
  useEffect(() => {
    setHighlight(new Set());
    setDocumentId(null);
    setEditing(false);
  }, [shownId]);

  useEffect(() => () => clearTimeout(undoTimer.current), []);

  // Escape leaves the expanded view, else the selection mode.
  useEffect(() => {
    if (!expanded && !selecting) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      if (expanded) setExpanded(false);
      else {
        setSelecting(false);
        setPicked(new Set());
      }
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [expanded, selecting]);

  const setEvidenceShown = (on: boolean) => {
    writeKey(EVIDENCE_KEY, on ? "1" : "0");
    setEvidenceShownState(on);
  };

  // ---- evidence: highlight the cited lines and bring the first one into view ----
  const [reveal, setReveal] = useState<{ id: string } | null>(null);
  const showEvidence = useCallback((ids: string[]) => {
    if (ids.length === 0) return;
    setExpanded(false);
    setHighlight(new Set(ids));
    setTranscriptOpen(true);
    setReveal({ id: ids[0] });
  }, []);
  useEffect(() => {
    if (!reveal) return;
    transcript.current?.reveal(reveal.id);
    // The entry is rendered a frame or two after the list scrolled to it.
    let frames = 0;
    let handle = 0;
    const look = () => {
      const entry = document.getElementById(`transcript-${reveal.id}`);
      if (entry) centre(entry);
      else if (++frames < 10) handle = requestAnimationFrame(look);
    };
    handle = requestAnimationFrame(look);
    return () => cancelAnimationFrame(handle);
  }, [reveal]);

  // ---- deletion ----
  const remove = (ids: string[], everywhere?: boolean) => {
    if (ids.length === 0) return;
    if (everywhere === undefined && ids.some((id) => model.sync.isSynced(id))) {
      setQuestion(ids);
      return;
    }
    setQuestion(null);
    const entries = model.sync.forget(ids, everywhere ?? false);
    const removed = model.deleteNotes(ids);
    setPicked((p) => new Set([...p].filter((id) => !ids.includes(id))));
    if (removed.length === 0) return;
    for (const n of removed) freshIds.current.delete(n.id);
    clearTimeout(undoTimer.current);
    setUndo({ notes: removed, entries });
    undoTimer.current = setTimeout(() => setUndo(null), UNDO_MS);
    if (shownId !== null && removed.some((n) => n.id === shownId)) setSelectedId(null);
  };
  const undoDeletion = () => {
    if (!undo) return;
    clearTimeout(undoTimer.current);
    model.restoreNotes(undo.notes);
    model.sync.restore(undo.entries);
    setUndo(null);
  };

  // ---- list actions ----
  const createNote = () => {
    const folder = scope !== "all" && scope !== "inbox" ? scope : null;
    const id = model.newNote(folder);
    freshIds.current.add(id);
    setFreshId(id);
    setQuery("");
    setDay(null);
    setTab("summary");
    setSelectedId(id);
  };

  const rowClick = (note: Note, shift: boolean) => {
    if (!selecting) {
      setSelectedId(note.id);
      return;
    }
    if (!isDeletable(note)) return;
    setPicked((p) => clickSelection(visible, p, anchor, note.id, shift));
    setAnchor(note.id);
  };

  const setSelectingMode = (on: boolean) => {
    setSelecting(on);
    setPicked(new Set());
    setAnchor(null);
  };

  const folder = scope !== "all" && scope !== "inbox" ? model.noteGroups.find((f) => f.id === scope) : undefined;

  return (
    <div className={expanded ? "notes-page expanded" : "notes-page"}>
      {!expanded && (
        <header className="page-header notes-page-header">
          <span className="eyebrow">KHÔNG GIAN GHI CHÚ</span>
          <h1>Ghi chú cuộc họp</h1>
          {model.status && (
            <p className="notes-status" role="status">
              {model.status}
            </p>
          )}
        </header>
      )}
      <div className="notes-layout">
        {!expanded && (
          <NotesList
            heading={folder?.name ?? "Ghi chú"}
            counts={counts}
            notes={visible}
            shownId={shownId}
            query={query}
            onQuery={setQuery}
            day={day}
            onDay={setDay}
            selecting={selecting}
            onSelecting={setSelectingMode}
            picked={picked}
            onPick={setPicked}
            onToggleAll={(notes) => setPicked((p) => toggleAll(p, notes))}
            onRowClick={rowClick}
            onDelete={(ids) => remove(ids)}
            onNew={createNote}
            isSynced={(id) => model.sync.isSynced(id)}
          />
        )}
        <section className="note-column">
          {shown ? (
            <NoteBoundary key={shown.id}>
            <NoteView
              ref={transcript}
              model={model}
              note={shown}
              fresh={shown.id === freshId}
              tab={tab}
              onTab={setTab}
              documentId={documentId}
              onDocument={setDocumentId}
              editing={editing}
              onEditing={setEditing}
              evidenceShown={evidenceShown}
              onEvidenceShown={setEvidenceShown}
              onEvidence={showEvidence}
              highlight={highlight}
              expanded={expanded}
              onExpanded={setExpanded}
              transcriptOpen={transcriptOpen}
              onTranscriptToggle={() => setTranscriptOpen((o) => !o)}
            />
            </NoteBoundary>
          ) : (
            <p className="note-none">Chọn hoặc tạo ghi chú để bắt đầu.</p>
          )}
        </section>
        {shown && !expanded && (
          <aside className="note-chat-column">
            <NoteBoundary key={shown.id}>
              <NoteChatPanel model={model} note={shown} onEvidence={showEvidence} />
            </NoteBoundary>
          </aside>
        )}
      </div>
      {question && (
        <div className="dialog-backdrop" role="presentation">
          <div className="app-dialog" role="alertdialog" aria-label="Xoá ghi chú đang đồng bộ">
            <p className="dialog-text">
              {question.length === 1 ? "Ghi chú này đang đồng bộ." : "Có ghi chú đang đồng bộ."}
              {" Xoá ở đâu?"}
            </p>
            <div className="dialog-actions">
              <button type="button" className="pill-btn danger" onClick={() => remove(question, true)}>
                Xoá trên mọi máy
              </button>
              <button type="button" className="pill-btn" onClick={() => remove(question, false)}>
                Chỉ máy này
              </button>
              <button type="button" className="pill-btn" onClick={() => setQuestion(null)}>
                Huỷ
              </button>
            </div>
          </div>
        </div>
      )}
      {undo && (
        <div className="undo-bar glass-card" role="status">
          <span>{undo.notes.length === 1 ? `Đã xoá “${untitled(undo.notes[0])}”` : `Đã xoá ${undo.notes.length} ghi chú`}</span>
          <button type="button" className="pill-btn" onClick={undoDeletion}>
            Hoàn tác
          </button>
        </div>
      )}
    </div>
  );
}
