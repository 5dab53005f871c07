// The list panel of the notes page: its buttons, calendar, selection bar, search, day chip and the
// day-grouped, virtualised list of notes.
import { Check, CheckSquare, FileAudio, Link2, Mic, PenLine, Plus, Search, Square, Trash2, Languages, X, CloudCheck } from "lucide-react";
import { useCallback, useMemo } from "react";
import type { Note, NoteKind } from "../../lib/note-record";
import { dayLabel, displayTitle, isShortNote, noteKind } from "../text-forms";
import Calendar from "./Calendar";
import { allSelected, dayGroups, isDeletable, isDemoNote, rowMeta, rowTime } from "./list";
import VirtualList from "./VirtualList";

export const KIND_LABELS: Readonly<Record<NoteKind, string>> = {
  meeting: "Ghi âm cuộc họp",
  translate: "Phiên dịch",
  file: "Từ file",
  link: "Từ link",
  manual: "Tự viết",
};
const KIND_ICONS = { meeting: Mic, translate: Languages, file: FileAudio, link: Link2, manual: PenLine } as const;

export function KindIcon({ note }: { note: Note }) {
  const kind = noteKind(note);
  const Icon = KIND_ICONS[kind] ?? PenLine;
  const label = KIND_LABELS[kind] ?? KIND_LABELS.manual;
  return (
    <span className="note-kind" role="img" aria-label={label} title={label}>
      <Icon size={15} aria-hidden="true" />
    </span>
  );
}

interface Props {
  heading: string;
  /** The scope's notes matching the search, before the day filter: the calendar counts these. */
  counts: Map<string, number>;
  notes: readonly Note[];
  shownId: string | null;
  query: string;
  onQuery(q: string): void;
  day: string | null;
  onDay(day: string | null): void;
  selecting: boolean;
  onSelecting(on: boolean): void;
  picked: ReadonlySet<string>;
  onPick(ids: Set<string>): void;
  onToggleAll(notes: readonly Note[]): void;
  onRowClick(note: Note, shift: boolean): void;
  onDelete(ids: string[]): void;
  onNew(): void;
  isSynced(id: string): boolean;
}

type Item = { kind: "day"; key: string; notes: Note[] } | { kind: "note"; note: Note };

export default function NotesList(props: Props) {
  const { notes, selecting, picked, day, query, shownId } = props;
  const items = useMemo(() => {
    const out: Item[] = [];
    for (const g of dayGroups(notes)) {
      out.push({ kind: "day", key: g.key, notes: g.notes });
      for (const note of g.notes) out.push({ kind: "note", note });
    }
    return out;
  }, [notes]);
  const shortNotes = useMemo(() => notes.filter(isShortNote), [notes]);
  const deletable = useMemo(() => notes.filter(isDeletable), [notes]);
  const pickedCount = deletable.filter((n) => picked.has(n.id)).length;

  const itemKey = useCallback((i: number) => (items[i].kind === "day" ? `d-${(items[i] as { key: string }).key}` : `n-${(items[i] as { note: Note }).note.id}`), [items]);
  const estimate = useCallback((i: number) => (items[i].kind === "day" ? 36 : 64), [items]);

  const renderItem = (i: number) => {
    const item = items[i];
    if (item.kind === "day") {
      const every = allSelected(picked, item.notes);
      return (
        <div className="notes-day">
          <span className="notes-day-label">{dayLabel(item.key)}</span>
          {selecting && item.notes.some(isDeletable) && (
            <button type="button" className="link-btn" onClick={() => props.onToggleAll(item.notes)}>
              {every ? "Bỏ chọn ngày" : "Chọn cả ngày"}
            </button>
          )}
        </div>
      );
    }
    const note = item.note;
    const title = displayTitle(note);
    const meta = rowMeta(note);
    const canPick = isDeletable(note);
    const classes = ["note-row"];
    if (!selecting && note.id === shownId) classes.push("selected");
    if (selecting && picked.has(note.id)) classes.push("picked");
    return (
      <div className={classes.join(" ")} data-note-id={note.id}>
        <button
          type="button"
          className="note-row-main"
          aria-current={!selecting && note.id === shownId ? "true" : undefined}
          aria-pressed={selecting ? picked.has(note.id) : undefined}
          disabled={selecting && !canPick}
          onClick={(e) => props.onRowClick(note, e.shiftKey)}
        >
          {selecting ? (
            <span className="note-check" role="checkbox" aria-checked={picked.has(note.id)} aria-disabled={!canPick} aria-label={title}>
              {picked.has(note.id) ? <CheckSquare size={16} /> : <Square size={16} />}
            </span>
          ) : (
            <KindIcon note={note} />
          )}
          <span className="note-row-text">
            <span className="note-row-title">
              <span className="note-row-name">{title}</span>
              {isDemoNote(note) && <span className="pill">Mẫu</span>}
              {props.isSynced(note.id) && (
                <span className="note-row-synced" role="img" aria-label="Đang đồng bộ" title="Đang đồng bộ">
                  <CloudCheck size={13} aria-hidden="true" />
                </span>
              )}
              {note.saving && <span className="pill saving">Đang lưu</span>}
            </span>
            {meta !== "" && <span className="note-row-meta">{meta}</span>}
          </span>
          <span className="note-row-time">{rowTime(note)}</span>
        </button>
        {!selecting && canPick && (
          <button
            type="button"
            className="icon-btn note-row-delete"
            aria-label={`Xoá “${title}”`}
            title="Xoá"
            onClick={() => props.onDelete([note.id])}
          >
            <Trash2 size={14} />
          </button>
        )}
      </div>
    );
  };

  const emptyText =
    query.trim() !== ""
      ? "Không tìm thấy ghi chú khớp."
      : day
        ? "Ngày này không có ghi chú."
        : "Chưa có ghi chú. Tạo ghi chú mới hoặc chọn nhóm khác.";

  return (
    <aside className="notes-list-panel glass-card">
      <div className="notes-list-head">
        <h2>{props.heading}</h2>
        <div className="notes-list-actions">
          {selecting ? (
            <button type="button" className="pill-btn" onClick={() => props.onSelecting(false)}>
              <Check size={14} aria-hidden="true" />
              Xong
            </button>
          ) : (
            <>
              <button type="button" className="pill-btn" title="Chọn nhiều để xoá" onClick={() => props.onSelecting(true)}>
                Chọn nhiều ghi chú
              </button>
              <button type="button" className="pill-btn primary" onClick={props.onNew}>
                <Plus size={14} aria-hidden="true" />
                Tạo ghi chú
              </button>
            </>
          )}
        </div>
      </div>
      <Calendar counts={props.counts} chosen={day} onChoose={props.onDay} />
      {selecting && (
        <div className="selection-bar" role="toolbar" aria-label="Chọn ghi chú">
          <span className="selection-count">{pickedCount > 0 ? `Đã chọn ${pickedCount}` : "Chọn ghi chú để xoá"}</span>
          <button
            type="button"
            className="pill-btn danger"
            disabled={pickedCount === 0}
            onClick={() => props.onDelete(deletable.filter((n) => picked.has(n.id)).map((n) => n.id))}
          >
            Xoá
          </button>
          <button type="button" className="pill-btn" disabled={deletable.length === 0} onClick={() => props.onToggleAll(notes)}>
            {allSelected(picked, notes) ? "Bỏ chọn" : "Chọn tất cả"}
          </button>
          <button
            type="button"
            className="pill-btn"
            title="Ghi âm dưới 2 phút hoặc gần như không có lời, chưa đổi tên, chưa xếp nhóm, chưa hỏi AI hay viết bài"
            disabled={shortNotes.length === 0}
            onClick={() => props.onPick(new Set(shortNotes.map((n) => n.id)))}
          >
            {`Ghi chú ngắn (${shortNotes.length})`}
          </button>
        </div>
      )}
      <label className="notes-search">
        <Search size={14} aria-hidden="true" />
        <input
          type="search"
          value={query}
          placeholder="Tìm ghi chú…"
          title="Tìm trong tiêu đề, tóm tắt và bản ghi, gõ không dấu cũng được"
          spellCheck={false}
          onChange={(e) => props.onQuery(e.target.value)}
        />
      </label>
      {day && (
        <div className="day-chip">
          <span>{`${dayLabel(day)} · ${notes.length} ghi chú`}</span>
          <button type="button" className="icon-btn" aria-label="Bỏ lọc ngày" title="Bỏ lọc ngày" onClick={() => props.onDay(null)}>
            <X size={13} />
          </button>
        </div>
      )}
      {notes.length === 0 ? (
        <p className="notes-empty">{emptyText}</p>
      ) : (
        <VirtualList className="notes-list" label="Danh sách ghi chú" count={items.length} itemKey={itemKey} estimate={estimate} render={renderItem} />
      )}
    </aside>
  );
}
