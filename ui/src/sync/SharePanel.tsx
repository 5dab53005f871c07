import { Check, Copy, RefreshCw, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type Ref } from "react";
import type { Folder, Note } from "../lib/note-record";
import { bridge } from "../shell/bridge";
import type { ShareLink } from "../shell/records";
import QrCode from "./QrCode";
import { SHARE_PARTS, shareSnapshot, type SharePart } from "./record";
import {
  COPY_FAILED_TEXT,
  DEFAULT_EXPIRY_DAYS,
  EXPIRY_CHOICES,
  expiryIso,
  isShareToken,
  rowMetaText,
  rowPartsText,
  runErrorText,
  SHARE_PART_LABELS,
  shareAddress,
  shareErrorText,
  shownAddress,
  SIGNED_OUT_SHARE_TEXT,
} from "./share-links";
import "./sync.css";

export const COPIED_MS = 1_600;

interface Props {
  note: Note;
  folders: readonly Folder[];
  signedIn: boolean;
  onClose(): void;
  ref?: Ref<HTMLDivElement>;
}

/** The listed links as the backend sent them, each member checked; null when the answer is no list. */
function readRows(answer: unknown): ShareLink[] | null {
  if (!Array.isArray(answer)) return null;
  return answer.flatMap((row): ShareLink[] => {
    if (!row || typeof row !== "object" || typeof row.token !== "string") return [];
    return [
      {
        token: row.token,
        parts: Array.isArray(row.parts) ? row.parts.filter((p: unknown): p is string => typeof p === "string") : [],
        views: typeof row.views === "number" ? row.views : 0,
        expires_at: typeof row.expires_at === "string" ? row.expires_at : null,
        created_at: typeof row.created_at === "string" ? row.created_at : "",
      },
    ];
  });
}

const answerError = (answer: { error?: unknown } | null): string | null =>
  answer && answer.error !== undefined && answer.error !== null ? (typeof answer.error === "string" ? answer.error : "") : null;

/** The share panel of one note: its link and QR code, what the link shows, its expiry and the note's links. */
export default function SharePanel({ note, folders, signedIn, onClose, ref }: Props) {
  return (
    <div ref={ref} className="share-panel" role="dialog" aria-label="Chia sẻ ghi chú">
      <header className="share-head">
        <div>
          <h3>Chia sẻ ghi chú</h3>
          <p>Ai có link đều xem được, không cần tài khoản.</p>
        </div>
        <button type="button" className="icon-btn" aria-label="Đóng" title="Đóng" onClick={onClose}>
          <X size={15} />
        </button>
      </header>
      {signedIn ? <ShareControls note={note} folders={folders} /> : <p className="share-signed-out">{SIGNED_OUT_SHARE_TEXT}</p>}
    </div>
  );
}

function ShareControls({ note, folders }: { note: Note; folders: readonly Folder[] }) {
  const offered = SHARE_PARTS.filter((p) => p !== "documents" || (note.documents?.length ?? 0) > 0);
  const [chosen, setChosen] = useState<ReadonlySet<SharePart>>(() => new Set<SharePart>(["summary", "documents"]));
  const [days, setDays] = useState<number | null>(DEFAULT_EXPIRY_DAYS);
  const [rows, setRows] = useState<ShareLink[]>([]);
  const [current, setCurrent] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState("");
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Answers for a note this panel no longer shows are dropped.
  const shownNote = useRef(note.id);
  useEffect(() => {
    shownNote.current = note.id;
  }, [note.id]);
  const loads = useRef(0);

  const reload = useCallback((noteId: string) => {
    const load = ++loads.current;
    bridge.shareLinks(noteId).then(
      (answer) => {
        const read = readRows(answer);
        if (read && load === loads.current && shownNote.current === noteId) setRows(read);
      },
      () => undefined, // the rows stay as they were
    );
  }, []);

  useEffect(() => reload(note.id), [note.id, reload]);
  useEffect(() => () => clearTimeout(copiedTimer.current), []);

  const sentParts = (): SharePart[] => offered.filter((p) => chosen.has(p));
  const linkArgs = () => {
    const parts = sentParts();
    return { p_parts: parts, p_snapshot: shareSnapshot(note, folders, parts), p_expires_at: expiryIso(days, Date.now()) };
  };

  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    setError("");
    try {
      await work();
    } catch (e) {
      setError(runErrorText(e));
    } finally {
      setBusy(false);
    }
  };

  const create = () =>
    run(async () => {
      const noteId = note.id;
      const answer = await bridge.shareCall("create_share", { p_note: noteId.toLowerCase(), ...linkArgs() });
      const code = answerError(answer);
      if (code !== null || typeof answer?.token !== "string" || !isShareToken(answer.token)) {
        setError(shareErrorText(code ?? ""));
        return;
      }
      showLink(answer.token);
      reload(noteId);
    });

  const update = (token: string) =>
    run(async () => {
      const noteId = note.id;
      const code = answerError(await bridge.shareCall("update_share", { p_token: token, ...linkArgs() }));
      if (code !== null) return setError(shareErrorText(code));
      reload(noteId);
    });

  const revoke = (token: string) =>
    run(async () => {
      const noteId = note.id;
      await bridge.shareCall("revoke_share", { p_token: token });
      setCurrent((c) => (c === token ? null : c));
      reload(noteId);
    });

  const showLink = (token: string) => {
    setCurrent(token);
    setCopied(false);
    clearTimeout(copiedTimer.current);
  };

  const copy = async (token: string) => {
    try {
      await navigator.clipboard.writeText(shareAddress(token));
    } catch {
      setError(COPY_FAILED_TEXT);
      return;
    }
    setError((e) => (e === COPY_FAILED_TEXT ? "" : e));
    setCopied(true);
    clearTimeout(copiedTimer.current);
    copiedTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const toggle = (part: SharePart, on: boolean) =>
    setChosen((set) => {
      const next = new Set(set);
      if (on) next.add(part);
      else next.delete(part);
      return next;
    });

  return (
    <>
      {current && (
        <div className="share-current">
          <QrCode text={shareAddress(current)} size={148} />
          <div className="share-address">
            <span className="share-address-text">{shownAddress(current)}</span>
            <button type="button" className="pill-btn" onClick={() => void copy(current)}>
              {copied ? <Check size={14} /> : <Copy size={14} />}
              {copied ? "Đã chép" : "Chép"}
            </button>
          </div>
        </div>
      )}

      <section className="share-section">
        <h4 className="share-section-title">NỘI DUNG GỬI</h4>
        {offered.map((part) => (
          <label key={part} className="share-part">
            <input
              type="checkbox"
              checked={part === "summary" || chosen.has(part)}
              disabled={part === "summary"}
              onChange={(e) => toggle(part, e.target.checked)}
            />
            <span>{SHARE_PART_LABELS[part]}</span>
            {part === "summary" && <span className="share-always">luôn có</span>}
          </label>
        ))}
      </section>

      <section className="share-section">
        <h4 className="share-section-title">HẾT HẠN</h4>
        <div className="segmented" role="group" aria-label="Hết hạn">
          {EXPIRY_CHOICES.map((choice) => (
            <button
              key={choice.label}
              type="button"
              aria-pressed={choice.days === days}
              className={choice.days === days ? "selected" : undefined}
              onClick={() => setDays(choice.days)}
            >
              {choice.label}
            </button>
          ))}
        </div>
      </section>

      {error && (
        <p className="share-error" role="alert">
          {error}
        </p>
      )}

      <button type="button" className="pill-btn primary share-create" disabled={busy} onClick={() => void create()}>
        {busy ? "Đang tạo…" : current ? "Tạo thêm link mới" : "Tạo link"}
      </button>
      <p className="share-fine-print">Link giữ nội dung lúc tạo. Âm thanh, ảnh và người dự họp không bao giờ được gửi.</p>

      {rows.length > 0 && (
        <section className="share-section">
          <h4 className="share-section-title">LINK ĐÃ TẠO</h4>
          <ul className="share-rows">
            {rows.map((row) => (
              <li key={row.token} className={row.token === current ? "share-row current" : "share-row"}>
                <button type="button" className="share-row-main" title="Hiện link và mã QR" onClick={() => showLink(row.token)}>
                  <span className="share-row-parts">{rowPartsText(row)}</span>
                  <span className="share-row-meta">{rowMetaText(row)}</span>
                </button>
                <button
                  type="button"
                  className="icon-btn"
                  aria-label="Cập nhật link"
                  title="Cập nhật: đưa nội dung và lựa chọn hiện tại vào link này"
                  disabled={busy}
                  onClick={() => void update(row.token)}
                >
                  <RefreshCw size={14} />
                </button>
                <button
                  type="button"
                  className="icon-btn"
                  aria-label="Thu hồi link"
                  title="Thu hồi: link thôi dùng được"
                  disabled={busy}
                  onClick={() => void revoke(row.token)}
                >
                  <Trash2 size={14} />
                </button>
              </li>
            ))}
          </ul>
        </section>
      )}
    </>
  );
}
