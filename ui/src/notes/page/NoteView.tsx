// The selected note: its header (title, date line, sync, share and menu), the summary and AI-documents
// tabs, the evidence and expand toggles, and the transcript underneath.
import { Eye, EyeOff, Folder as FolderIcon, Maximize2, Minimize2 } from "lucide-react";
import { forwardRef, useEffect, useRef, useState } from "react";
import { DocumentsPanel } from "../../ai";
import type { Folder, Note, NoteDocument } from "../../lib/note-record";
import type { ApplicationModel } from "../../model";
import { NoteSyncButton, OriginBadge, ShareButton } from "../../sync";
import { SummaryEditor } from "../editor";
import { NoteMenu } from "../exports";
import { formatDate, hasEvidenceLinks, summaryAsMarkdown } from "../text-forms";
import { isDemoNote } from "./list";
import TranscriptDisclosure, { type TranscriptHandle } from "./TranscriptDisclosure";

export type Tab = "summary" | "documents";

export interface NoteViewProps {
  model: ApplicationModel;
  note: Note;
  fresh: boolean;
  tab: Tab;
  onTab(tab: Tab): void;
  documentId: string | null;
  onDocument(id: string | null): void;
  editing: boolean;
  onEditing(on: boolean): void;
  evidenceShown: boolean;
  onEvidenceShown(on: boolean): void;
  onEvidence(ids: string[]): void;
  highlight: ReadonlySet<string>;
  expanded: boolean;
  onExpanded(on: boolean): void;
  transcriptOpen: boolean;
  onTranscriptToggle(): void;
}

function TitleField({ note, fresh, onSave }: { note: Note; fresh: boolean; onSave(title: string): void }) {
  const current = typeof note.title === "string" ? note.title : "";
  const [draft, setDraft] = useState(current);
  const field = useRef<HTMLInputElement>(null);
  // A new title from outside (a sync, a background title) shows unless the user is typing.
  useEffect(() => {
    if (document.activeElement !== field.current) setDraft(current);
  }, [current]);
  // A new note's title is typed first. The editor of a new note also takes the focus (with its
  // cursor at the end, where it stays), so the title takes it back after the editor's frame.
  useEffect(() => {
    if (!fresh) return;
    let handle = requestAnimationFrame(() => {
      handle = requestAnimationFrame(() => {
        field.current?.focus();
        field.current?.select();
      });
    });
    return () => cancelAnimationFrame(handle);
  }, [fresh]);

  // Escape restores the title; the blur that follows must not save what was typed.
  const restoring = useRef(false);
  const leave = () => {
    if (restoring.current) {
      restoring.current = false;
      setDraft(current);
      return;
    }
    const trimmed = draft.trim();
    if (trimmed !== "" && trimmed !== current) onSave(trimmed);
    else setDraft(current);
  };
  return (
    <input
      ref={field}
      className="note-title-input"
      aria-label="Tên cuộc họp"
      title="Nhấn để đổi tên"
      placeholder="Chưa có tiêu đề"
      spellCheck={false}
      value={draft}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={leave}
      onKeyDown={(e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          e.currentTarget.blur();
        } else if (e.key === "Escape") {
          e.preventDefault();
          // Escape here only restores the title; it must not also leave the expanded view.
          e.stopPropagation();
          restoring.current = true;
          setDraft(current);
          e.currentTarget.blur();
        }
      }}
    />
  );
}

function DateLine({ note, folders }: { note: Note; folders: readonly Folder[] }) {
  const folder = note.groupID ? folders.find((f) => f.id === note.groupID) : undefined;
  const duration = typeof note.duration === "number" && Number.isFinite(note.duration) ? note.duration : 0;
  return (
    <p className="note-date-line" title="Tự động lưu">
      {folder && (
        <>
          <FolderIcon size={13} aria-hidden="true" /> {folder.name}
          {" · "}
        </>
      )}
      {formatDate(note.createdAt)}
      {duration > 0 && ` · ${Math.floor(duration / 60)} phút`}
      <span className="note-origin">
        <OriginBadge note={note} />
      </span>
    </p>
  );
}

const documentsOf = (note: Note): NoteDocument[] =>
  Array.isArray(note.documents) ? note.documents.filter((d): d is NoteDocument => !!d && typeof d === "object" && typeof d.id === "string") : [];

const NoteView = forwardRef<TranscriptHandle, NoteViewProps>(function NoteView(props, transcriptRef) {
  const { model, note, tab, expanded } = props;
  const demo = isDemoNote(note);
  const documents = documentsOf(note);
  const openDocument = tab === "documents" ? (documents.find((d) => d.id === props.documentId) ?? undefined) : undefined;
  const status = model.noteDocuments?.statuses?.[note.id];
  const writing = !!status && status.error === undefined;
  const folderName = note.groupID ? (model.noteGroups.find((f) => f.id === note.groupID)?.name ?? "") : "";
  const unavailable =
    tab !== "documents" ? undefined : writing ? "Đợi AI viết xong" : openDocument ? undefined : "Mở một bài AI viết để copy hoặc xuất";
  const showsEvidenceToggle = tab === "summary" && hasEvidenceLinks(summaryAsMarkdown(note));
  const signedIn = typeof model.account?.email === "string" && model.account.email !== "";

  const expandToggle = (
    <button
      type="button"
      className="icon-btn expand-toggle"
      aria-label={expanded ? "Thu nhỏ ghi chú" : "Mở rộng ghi chú"}
      title={expanded ? "Thu nhỏ (Esc)" : "Mở rộng: chỉ xem tiêu đề, thời gian và nội dung"}
      aria-pressed={expanded}
      onClick={() => props.onExpanded(!expanded)}
    >
      {expanded ? <Minimize2 size={15} /> : <Maximize2 size={15} />}
    </button>
  );

  const editor = (
    <SummaryEditor note={note} model={model} fresh={props.fresh} evidenceShown={props.evidenceShown} onEvidence={props.onEvidence} />
  );

  if (demo)
    return (
      <article className="note-view demo">
        <header className="note-head">
          <p className="note-demo-eyebrow">Ghi chú mẫu · chỉ đọc</p>
          <div className="note-title-row">
            <h2 className="note-title">{note.title}</h2>
            {expandToggle}
          </div>
          <DateLine note={note} folders={model.noteGroups} />
        </header>
        <h3 className="note-body-heading">Nội dung ghi chú</h3>
        <div className="note-body">{editor}</div>
        {!expanded && (
          <TranscriptDisclosure ref={transcriptRef} note={note} open={props.transcriptOpen} onToggle={props.onTranscriptToggle} highlight={props.highlight} />
        )}
      </article>
    );

  return (
    <article className="note-view">
      <header className="note-head">
        <div className="note-title-row">
          <TitleField key={note.id} note={note} fresh={props.fresh} onSave={(title) => model.updateNote(note.id, { title })} />
          {!expanded && (
            <div className="note-actions">
              <NoteSyncButton engine={model.sync} noteId={note.id} />
              <ShareButton note={note} folders={model.noteGroups} signedIn={signedIn} />
              <NoteMenu
                note={note}
                document={openDocument}
                folderName={folderName}
                unavailable={unavailable}
                folders={model.noteGroups}
                currentFolderId={note.groupID ?? null}
                onMove={(groupID: string | null) => model.updateNote(note.id, { groupID })}
              />
            </div>
          )}
          {expandToggle}
        </div>
        <DateLine note={note} folders={model.noteGroups} />
      </header>
      {!expanded && (
        <div className="note-tabs-row">
          <div className="segmented note-tabs" role="tablist" aria-label="Nội dung ghi chú">
            <button type="button" role="tab" aria-selected={tab === "summary"} className={tab === "summary" ? "selected" : ""} onClick={() => props.onTab("summary")}>
              Tóm tắt
            </button>
            <button type="button" role="tab" aria-selected={tab === "documents"} className={tab === "documents" ? "selected" : ""} onClick={() => props.onTab("documents")}>
              AI viết
              {documents.length > 0 && <span className="tab-count">{documents.length}</span>}
              {writing && <span className="tab-busy">Đang viết</span>}
            </button>
          </div>
          {openDocument && (
            <div className="segmented document-mode">
              <button type="button" className={props.editing ? "" : "selected"} aria-pressed={!props.editing} onClick={() => props.onEditing(false)}>
                Xem
              </button>
              <button type="button" className={props.editing ? "selected" : ""} aria-pressed={props.editing} onClick={() => props.onEditing(true)}>
                Chỉnh sửa
              </button>
            </div>
          )}
          {showsEvidenceToggle && (
            <button type="button" className="pill-btn evidence-toggle" aria-pressed={props.evidenceShown} onClick={() => props.onEvidenceShown(!props.evidenceShown)}>
              {props.evidenceShown ? <EyeOff size={13} aria-hidden="true" /> : <Eye size={13} aria-hidden="true" />}
              {props.evidenceShown ? "Ẩn mốc thời gian" : "Hiện mốc thời gian"}
            </button>
          )}
        </div>
      )}
      <div className="note-body">
        {tab === "documents" ? (
          <DocumentsPanel note={note} model={model} selected={openDocument} onSelect={(id?: string | null) => props.onDocument(id ?? null)} editing={props.editing} />
        ) : (
          editor
        )}
      </div>
      {!expanded && (
        <TranscriptDisclosure ref={transcriptRef} note={note} open={props.transcriptOpen} onToggle={props.onTranscriptToggle} highlight={props.highlight} />
      )}
    </article>
  );
});

export default NoteView;
