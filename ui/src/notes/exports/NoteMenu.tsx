import { Check, ChevronLeft, ChevronRight, MoreHorizontal } from "lucide-react";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Folder, Note, NoteDocument } from "../../lib/note-record";
import { isMac } from "../../lib/platform";
import { bridge } from "../../shell/bridge";
import { DEMO_NOTE_ID } from "../note-model";
import { offersSubtitles, offersTranslatedSubtitles, SUBTITLE_MODES, type SubtitleMode } from "../subtitles";
import { copyText } from "../text-forms";
import {
  COPIED_MS,
  copyToClipboard,
  exportFile,
  exportSubtitles,
  printOrSave,
  renderPrintArticle,
  STATUS_MS,
  type Status,
} from "./actions";
import { reportHtml } from "./forms";
import { documentReport, hasTranscript, noteReport, type Report } from "./report";
import "./exports.css";

/** The rendered summary editor of the note view, copied into the print when it shows text. */
export const SUMMARY_BODY_SELECTOR = ".summary-editor-body";
/** The rendered body of the open AI document, likewise. */
export const DOCUMENT_BODY_SELECTOR = ".documents-rendered";

interface Props {
  note: Note;
  /** The AI document the documents tab shows, if any: then it is what is copied and exported. */
  document?: NoteDocument | null;
  folderName?: string | null;
  /** Why copying and exporting are not possible right now, if they are not. */
  unavailable?: string | null;
  folders: readonly Folder[];
  currentFolderId: string | null;
  onMove: (folderId: string | null) => void;
}

type View = "main" | "export" | "folders";

const pdfHint = (): string => {
  // The application saves the PDF itself; a browser goes through its own print dialog.
  if (bridge.isDesktop) return "Bản chốt để gửi, không sửa được";
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  return agent.includes("Windows") ? "Chọn máy in \"Microsoft Print to PDF\"" : "Chọn \"Lưu dưới dạng PDF\" khi in";
};

function Item({
  label,
  hint,
  onClick,
  disabled,
  title,
  after,
  checked,
}: {
  label: string;
  hint?: string;
  onClick: () => void;
  disabled?: boolean;
  title?: string;
  after?: ReactNode;
  checked?: boolean;
}) {
  return (
    <button
      type="button"
      role={checked === undefined ? "menuitem" : "menuitemradio"}
      aria-checked={checked}
      className="note-menu-item"
      disabled={disabled}
      title={title}
      onClick={onClick}
    >
      <span className="note-menu-item-text">
        <span className="note-menu-label">{label}</span>
        {hint && <span className="note-menu-hint">{hint}</span>}
      </span>
      {checked && <Check size={15} className="note-menu-check" aria-hidden />}
      {after}
    </button>
  );
}

/** The note header's "Thêm" menu: copy, exports, subtitles and the move into a folder. */
export default function NoteMenu({ note, document: doc, folderName, unavailable, folders, currentFolderId, onMove }: Props) {
  // The menu belongs to the note and document it was opened for: showing another closes it.
  const key = `${note.id}\n${doc?.id ?? ""}`;
  const [open, setOpen] = useState<{ key: string; view: View } | null>(null);
  const view = open?.key === key ? open.view : null;
  const [withTranscript, setWithTranscript] = useState(false);
  const [busy, setBusy] = useState(false);
  const [status, setStatus] = useState<Status | null>(null);
  const anchor = useRef<HTMLDivElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  const show = (next: Status | null) => {
    if (!mounted.current) return;
    clearTimeout(timer.current);
    setStatus(next);
    if (next?.ms != null) timer.current = setTimeout(() => setStatus(null), next.ms);
  };
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      clearTimeout(timer.current);
    };
  }, []);

  const close = () => setOpen(null);
  useEffect(() => {
    if (view === null) return;
    const press = (e: PointerEvent) => {
      if (!anchor.current?.contains(e.target as Node | null)) setOpen(null);
    };
    const keyDown = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      setOpen(null);
    };
    document.addEventListener("pointerdown", press, true);
    document.addEventListener("keydown", keyDown);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("keydown", keyDown);
    };
  }, [view]);

  const transcriptOffered = hasTranscript(note);
  const report = (transcript: boolean): Report => {
    const options = { folderName, withTranscript: transcript && transcriptOffered };
    return doc ? documentReport(doc, note, options) : noteReport(note, options);
  };
  const running = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const copy = () => {
    close();
    let html: string;
    let plain: string;
    try {
      plain = doc ? (typeof doc.markdown === "string" ? doc.markdown : "") : copyText(note);
      html = reportHtml(report(false));
    } catch {
      show({ text: "Không copy được", ms: COPIED_MS });
      return;
    }
    // Written here, inside the click: the web view refuses clipboard writes outside a user gesture.
    void copyToClipboard(html, plain).then((ok) => show({ text: ok ? "Đã copy" : "Không copy được", ms: COPIED_MS }));
  };

  const file = (format: "docx" | "md") => {
    close();
    const include = withTranscript;
    void running(() => exportFile(format, () => report(include), show));
  };

  const print = (mode: "pdf" | "print") => {
    close();
    const include = withTranscript;
    void running(async () => {
      let title: string;
      try {
        const built = report(include);
        title = built.title;
        const shown = document.querySelector(doc ? DOCUMENT_BODY_SELECTOR : SUMMARY_BODY_SELECTOR);
        renderPrintArticle(built, shown, doc ? "document" : "summary");
      } catch {
        show({ text: mode === "pdf" && bridge.isDesktop ? "Không tạo được file PDF" : "Không mở được hộp thoại in", ms: STATUS_MS });
        return;
      }
      await printOrSave(mode, title, show);
    });
  };

  const srt = (mode: SubtitleMode) => {
    close();
    void running(() => exportSubtitles(note, mode, show));
  };

  const reveal = (path: string) => {
    bridge.revealFile(path).catch((error: unknown) =>
      show({ text: typeof error === "string" && error !== "" ? error : "Không tìm thấy file", ms: STATUS_MS }),
    );
  };

  const subtitlesOffered = !doc && !note.isDemo && note.id !== DEMO_NOTE_ID && offersSubtitles(note);
  const translated = subtitlesOffered && offersTranslatedSubtitles(note);
  const blocked = !!unavailable;

  return (
    <div className="note-menu-anchor" ref={anchor}>
      <button
        type="button"
        className={view ? "pill-btn note-menu-button open" : "pill-btn note-menu-button"}
        title="Copy, xuất file, thư mục"
        aria-haspopup="menu"
        aria-expanded={view !== null}
        disabled={busy}
        onClick={() => setOpen(view ? null : { key, view: "main" })}
      >
        <MoreHorizontal size={15} aria-hidden />
        Thêm
      </button>
      {status && (
        <span className="note-menu-status" role="status">
          {status.text}
          {status.path && (
            <button type="button" className="note-menu-reveal" onClick={() => reveal(status.path!)}>
              {isMac() ? "Hiện trong Finder" : "Mở thư mục chứa file"}
            </button>
          )}
        </span>
      )}
      {view === "main" && (
        <div className="note-menu" role="menu" aria-label="Thêm">
          <Item
            label="Sao chép nội dung"
            hint={unavailable || "Giữ định dạng: dán vào Gmail, Google Docs, Notion…"}
            disabled={blocked}
            onClick={copy}
          />
          <Item
            label="Xuất"
            hint={doc ? "Tài liệu ra Word, PDF, Markdown" : "Bản tóm tắt ra Word, PDF, Markdown"}
            disabled={blocked}
            onClick={() => setOpen({ key, view: "export" })}
            after={<ChevronRight size={15} aria-hidden className="note-menu-more" />}
          />
          <Item
            label="Chuyển vào thư mục"
            hint={folderName || "Chưa xếp thư mục"}
            onClick={() => setOpen({ key, view: "folders" })}
            after={<ChevronRight size={15} aria-hidden className="note-menu-more" />}
          />
        </div>
      )}
      {view === "folders" && (
        <div className="note-menu" role="menu" aria-label="Chuyển vào thư mục">
          <button type="button" className="note-menu-back" onClick={() => setOpen({ key, view: "main" })}>
            <ChevronLeft size={15} aria-hidden />
            Chuyển vào thư mục
          </button>
          {[{ id: null as string | null, name: "Không thư mục" }, ...folders].map((f) => (
            <Item
              key={f.id ?? ""}
              label={f.name}
              checked={(currentFolderId ?? null) === f.id}
              onClick={() => {
                close();
                onMove(f.id);
              }}
            />
          ))}
        </div>
      )}
      {view === "export" && (
        <div className="note-menu" role="menu" aria-label="Xuất">
          <button type="button" className="note-menu-back" onClick={() => setOpen({ key, view: "main" })}>
            <ChevronLeft size={15} aria-hidden />
            Xuất
          </button>
          <Item
            label="Word (.docx)"
            hint={doc ? "Chỉnh sửa tiếp, gửi duyệt" : "Chỉnh sửa, gửi duyệt biên bản"}
            onClick={() => file("docx")}
          />
          <Item label="PDF" hint={pdfHint()} onClick={() => print("pdf")} />
          <Item label="Markdown (.md)" hint="Đăng blog, Notion, GitHub" onClick={() => file("md")} />
          {bridge.isDesktop && <Item label="In…" hint="Gửi tới máy in" onClick={() => print("print")} />}
          {subtitlesOffered && (
            <div className="note-menu-section" role="group" aria-label="PHỤ ĐỀ (.SRT)">
              <div className="note-menu-section-title">PHỤ ĐỀ (.SRT)</div>
              {SUBTITLE_MODES.map((m) => {
                const missing = m.mode !== "source" && !translated;
                return (
                  <Item
                    key={m.mode}
                    label={m.label}
                    hint={missing ? "Chưa có bản dịch theo thời gian" : m.hint}
                    title={missing ? "Ghi chú này chưa có bản dịch gắn với thời gian nói" : undefined}
                    disabled={missing}
                    onClick={() => srt(m.mode)}
                  />
                );
              })}
            </div>
          )}
          <label className={transcriptOffered ? "note-menu-check-row" : "note-menu-check-row disabled"}>
            <input
              type="checkbox"
              checked={withTranscript && transcriptOffered}
              disabled={!transcriptOffered}
              onChange={(e) => setWithTranscript(e.target.checked)}
            />
            Kèm transcript gốc
          </label>
        </div>
      )}
    </div>
  );
}
