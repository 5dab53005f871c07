// The documents tab of a note: the documents AI wrote for it, the writing in progress, one document
// with its revision box, and the composer of a new one.
import { FileText, PenLine, Trash2 } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { Note, NoteDocument } from "../../lib/note-record";
import { formatDate } from "../../notes";
import { MarkdownView } from "../markdown";
import { isRunning, type NoteDocuments, type WriteOptions, type WriterStatus } from "./documents-model";
import {
  CONTINUE_INSTRUCTION,
  DOCUMENT_KINDS,
  DOCUMENT_LENGTHS,
  kindLabel,
  readingMinutes,
  transcriptLines,
} from "./kinds";
import "./documents.css";

export interface DocumentsPanelProps {
  note: Note;
  model: { noteDocuments: NoteDocuments };
  /** The shown document (or its id); none shows the composer. */
  selected?: NoteDocument | string | null;
  onSelect(documentId: string | null): void;
  /** Shows the selected document's Markdown for editing. */
  editing?: boolean;
}

const MAX_INSTRUCTION = 2000;
// The markdown box saves after this much quiet: each save writes and syncs the whole notes file.
const SAVE_QUIET_MS = 400;

const str = (value: unknown): string => (typeof value === "string" ? value : "");
const documentsOf = (note: Note): NoteDocument[] =>
  Array.isArray(note.documents) ? note.documents.filter((d): d is NoteDocument => !!d && typeof d === "object" && typeof d.id === "string") : [];
const shownTime = (value: unknown) => (typeof value === "string" && value !== "" ? formatDate(value) : "");

// The composer starts from the options last written with on this page.
let lastOptions: Omit<WriteOptions, "reviseId"> = { kind: "workshop", length: "medium", instruction: "" };

function WritingProgress({ status }: { status: WriterStatus }) {
  const progress = status.progress;
  if (progress?.stage === "writing" && str(progress.text) !== "") {
    return (
      <div className="documents-writing" aria-live="polite">
        <MarkdownView markdown={progress.text} streaming />
      </div>
    );
  }
  const reading = progress?.stage === "reading" && progress.total > 0 ? progress : null;
  const heading = status.options.reviseId
    ? "AI đang chỉnh tài liệu"
    : `AI đang viết ${kindLabel(status.options.kind).toLocaleLowerCase("vi")}…`;
  return (
    <div className="documents-progress" role="status">
      <p className="documents-progress-title">{heading}</p>
      {reading ? (
        <>
          <p className="documents-hint">
            {`Đang đọc transcript · phần ${Math.min(reading.done + 1, reading.total)}/${reading.total}. Bản ghi dài được đọc kỹ từng phần trước khi viết.`}
          </p>
          <div className="documents-bar" role="progressbar" aria-valuemin={0} aria-valuemax={reading.total} aria-valuenow={reading.done}>
            <span style={{ width: `${Math.min(100, (reading.done / reading.total) * 100)}%` }} />
          </div>
        </>
      ) : (
        <p className="documents-hint">Thường mất 10–40 giây. Bạn có thể chuyển sang ghi chú khác.</p>
      )}
    </div>
  );
}

// The document's Markdown source. Saved after a quiet moment, and at once when the box loses focus
// or goes away, not on every keystroke.
function MarkdownBox({ document, save }: { document: NoteDocument; save(markdown: string): void }) {
  const [value, setValue] = useState(str(document.markdown));
  const pending = useRef<string | null>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const saveRef = useRef(save);
  saveRef.current = save;

  const flush = () => {
    clearTimeout(timer.current);
    timer.current = undefined;
    if (pending.current === null) return;
    const text = pending.current;
    pending.current = null;
    saveRef.current(text);
  };

  // A revision written meanwhile replaces what the box shows, unless the user is typing.
  useEffect(() => {
    if (pending.current === null) setValue(str(document.markdown));
  }, [document.markdown]);

  useEffect(() => flush, []);

  return (
    <textarea
      className="documents-source"
      aria-label="Nội dung tài liệu (Markdown)"
      value={value}
      onChange={(e) => {
        setValue(e.target.value);
        pending.current = e.target.value;
        clearTimeout(timer.current);
        timer.current = setTimeout(flush, SAVE_QUIET_MS);
      }}
      onBlur={flush}
    />
  );
}

function DocumentView({
  note,
  document,
  documents,
  status,
  editing,
  onSelect,
}: {
  note: Note;
  document: NoteDocument;
  documents: NoteDocuments;
  status: WriterStatus | undefined;
  editing: boolean;
  onSelect(id: string | null): void;
}) {
  const revisionError = status?.error !== undefined && status.options.reviseId === document.id ? status.error : "";
  const [asking, setAsking] = useState(false);
  // A failed request comes back into the box, to be sent again or changed.
  const [request, setRequest] = useState(() =>
    revisionError && status!.options.instruction !== CONTINUE_INSTRUCTION ? status!.options.instruction : "",
  );
  const running = isRunning(status);
  const demo = note.isDemo === true;
  const instruction = str(document.instruction).trim();
  const length = str(document.length) || "medium";

  const revise = (text: string, clear: boolean) => {
    void documents.write(note.id, { kind: str(document.kind), length, instruction: text, reviseId: document.id }).then((id) => {
      if (id && clear) setRequest("");
    });
  };

  return (
    <article className="documents-document">
      <header className="documents-meta">
        <span>
          {kindLabel(document.kind)}
          {shownTime(document.updatedAt) && ` · ${shownTime(document.updatedAt)}`}
          {instruction && ` · “${instruction}”`}
        </span>
        {!demo && (
          <span className="documents-delete">
            {asking ? (
              <span role="group" aria-label="Xóa tài liệu này?">
                <span>Xóa tài liệu này?</span>
                <button
                  type="button"
                  className="pill-btn danger"
                  onClick={() => {
                    setAsking(false);
                    documents.remove(note.id, document.id);
                    onSelect(null);
                  }}
                >
                  Xóa
                </button>
                <button type="button" className="pill-btn" onClick={() => setAsking(false)}>
                  Hủy
                </button>
              </span>
            ) : (
              <button type="button" className="icon-btn" aria-label="Xóa tài liệu" title="Xóa tài liệu" onClick={() => setAsking(true)}>
                <Trash2 size={14} />
              </button>
            )}
          </span>
        )}
      </header>
      {document.incomplete === true && (
        <p className="documents-incomplete">
          AI dừng trước khi viết xong.{" "}
          <button type="button" className="pill-btn" disabled={running || demo} onClick={() => revise(CONTINUE_INSTRUCTION, false)}>
            Viết tiếp
          </button>
        </p>
      )}
      {editing && !demo ? (
        <MarkdownBox key={document.id} document={document} save={(markdown) => documents.save(note.id, document.id, markdown)} />
      ) : (
        <div className="documents-rendered">
          <MarkdownView markdown={str(document.markdown)} />
        </div>
      )}
      {revisionError && <p className="documents-error" role="alert">{revisionError}</p>}
      <form
        className="documents-revise"
        onSubmit={(e) => {
          e.preventDefault();
          if (request.trim() !== "" && !running) revise(request.trim(), true);
        }}
      >
        <textarea
          aria-label="Yêu cầu AI chỉnh"
          placeholder="Yêu cầu AI chỉnh: ngắn hơn, thêm ví dụ, đổi giọng văn, viết lại phần mở đầu…"
          maxLength={MAX_INSTRUCTION}
          value={request}
          rows={2}
          onChange={(e) => setRequest(e.target.value)}
        />
        <button type="submit" className="pill-btn" disabled={request.trim() === "" || running || demo}>
          <PenLine size={14} /> Gửi yêu cầu chỉnh
        </button>
      </form>
    </article>
  );
}

function Composer({
  note,
  documents,
  status,
  onWritten,
}: {
  note: Note;
  documents: NoteDocuments;
  status: WriterStatus | undefined;
  onWritten(id: string): void;
}) {
  const failed = status?.error !== undefined && !status.options.reviseId ? status : undefined;
  const [options, setOptions] = useState(() => {
    const from = failed?.options ?? lastOptions;
    return { kind: from.kind, length: from.length, instruction: from.instruction };
  });
  const choose = (change: Partial<typeof options>) => {
    const next = { ...options, ...change };
    lastOptions = next;
    setOptions(next);
  };
  const lines = transcriptLines(note);
  const minutes = readingMinutes(lines);
  const custom = options.kind === "custom";
  const canWrite = lines.length > 0 && (!custom || options.instruction.trim() !== "") && !isRunning(status);

  const send = () => {
    if (!canWrite) return;
    lastOptions = options;
    void documents.write(note.id, { ...options }).then((id) => {
      if (id) onWritten(id);
    });
  };

  return (
    <form
      className="documents-composer"
      onSubmit={(e) => {
        e.preventDefault();
        send();
      }}
    >
      <h3>AI viết từ bản ghi này</h3>
      <p className="documents-hint">Chọn loại tài liệu. Bản ghi dài vài giờ vẫn được đọc hết trước khi viết.</p>
      <div role="radiogroup" aria-label="Loại tài liệu" className="documents-kinds">
        {DOCUMENT_KINDS.map((k) => (
          <label key={k.kind} className={options.kind === k.kind ? "documents-kind selected" : "documents-kind"}>
            <input type="radio" name={`kind-${note.id}`} value={k.kind} checked={options.kind === k.kind} onChange={() => choose({ kind: k.kind })} />
            <span className="documents-kind-label">{k.label}</span>
            <span className="documents-kind-hint">{k.hint}</span>
          </label>
        ))}
      </div>
      {options.kind !== "post" && (
        <div role="radiogroup" aria-label="Độ dài" className="documents-lengths">
          <span className="documents-field-label">Độ dài</span>
          {DOCUMENT_LENGTHS.map((l) => (
            <label key={l.length} className={options.length === l.length ? "documents-length selected" : "documents-length"}>
              <input
                type="radio"
                name={`length-${note.id}`}
                value={l.length}
                checked={options.length === l.length}
                onChange={() => choose({ length: l.length })}
              />
              {l.label}
            </label>
          ))}
        </div>
      )}
      <label className="documents-instruction">
        <span className="documents-field-label">{custom ? "Yêu cầu cho AI" : "Yêu cầu thêm (không bắt buộc)"}</span>
        <textarea
          maxLength={MAX_INSTRUCTION}
          rows={3}
          placeholder={
            custom
              ? "Ví dụ: Viết email gửi sếp tóm tắt 3 điểm chính và đề xuất bước tiếp theo"
              : "Ví dụ: tập trung phần ứng dụng AI cho giáo viên, giọng văn trẻ trung"
          }
          value={options.instruction}
          onChange={(e) => choose({ instruction: e.target.value })}
        />
      </label>
      {lines.length === 0 && <p className="documents-hint">Ghi chú này chưa có transcript để AI đọc.</p>}
      {failed && (
        <p className="documents-error" role="alert">
          {failed.error}
        </p>
      )}
      <footer className="documents-composer-foot">
        <span className="documents-hint">
          {`${lines.length} đoạn transcript`}
          {minutes > 0 && ` · ~${minutes} phút đọc`}
        </span>
        <button type="submit" className="pill-btn primary" disabled={!canWrite}>
          {failed ? "Thử lại" : "Viết"}
        </button>
      </footer>
    </form>
  );
}

export default function DocumentsPanel({ note, model, selected, onSelect, editing = false }: DocumentsPanelProps) {
  const documents = model.noteDocuments;
  const status = documents.statuses[note.id];
  const running = isRunning(status);
  const list = documentsOf(note);
  const selectedId = typeof selected === "string" ? selected : (selected?.id ?? null);
  const shown = selectedId ? list.find((d) => d.id === selectedId) : undefined;
  // A written document is shown when its writing ends, if this note is still the one shown.
  const noteRef = useRef(note.id);
  noteRef.current = note.id;
  const onWritten = (noteId: string) => (id: string) => {
    if (noteRef.current === noteId) onSelect(id);
  };

  let body;
  if (running && status && (!shown || status.options.reviseId === shown.id)) body = <WritingProgress status={status} />;
  else if (shown)
    body = <DocumentView key={shown.id} note={note} document={shown} documents={documents} status={status} editing={editing} onSelect={onSelect} />;
  else body = <Composer key={note.id} note={note} documents={documents} status={status} onWritten={onWritten(note.id)} />;

  return (
    <div className="documents-panel">
      {list.length > 0 && (
        <div role="tablist" aria-label="Tài liệu AI đã viết" className="documents-tabs">
          {list.map((d) => (
            <button
              key={d.id}
              type="button"
              role="tab"
              aria-selected={shown?.id === d.id}
              title={shownTime(d.updatedAt)}
              onClick={() => onSelect(d.id)}
            >
              <FileText size={13} /> {kindLabel(d.kind)}
            </button>
          ))}
          <button type="button" role="tab" aria-selected={!shown} disabled={running} onClick={() => onSelect(null)}>
            Viết mới
          </button>
        </div>
      )}
      {body}
    </div>
  );
}
