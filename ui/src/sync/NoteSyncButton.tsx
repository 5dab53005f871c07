import { Cloud, CloudOff } from "lucide-react";
import { useRef, useState } from "react";
import { writeKey } from "../lib/storage";
import type { NoteSyncEngine } from "./engine";
import { useDismiss } from "./dismiss";
import { SYNC_EXPLAINED_KEY, syncExplained, useEngineVersion } from "./use-engine";
import "./sync.css";

type Bubble = "explain" | "stop";

/** The note header's sync switch for one note, with its explanation and stop question. */
export default function NoteSyncButton({ engine, noteId }: { engine: NoteSyncEngine; noteId: string }) {
  useEngineVersion(engine);
  // A bubble belongs to the note it was opened for: showing another note closes it.
  const [bubble, setBubble] = useState<{ kind: Bubble; note: string } | null>(null);
  const shown = bubble?.note === noteId ? bubble.kind : null;
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const close = () => setBubble(null);
  useDismiss(shown !== null, [button, panel], close);

  const synced = engine.isSynced(noteId);
  const refusal = engine.noteError(noteId);

  const press = () => {
    if (shown) return close();
    if (synced) return setBubble({ kind: "stop", note: noteId });
    if (syncExplained()) return engine.enable(noteId);
    setBubble({ kind: "explain", note: noteId });
  };
  const enable = () => {
    writeKey(SYNC_EXPLAINED_KEY, "1");
    close();
    engine.enable(noteId);
  };
  const stop = () => {
    close();
    engine.disable(noteId);
  };

  return (
    <div className="note-sync">
      <button
        ref={button}
        type="button"
        className={synced ? "icon-btn note-sync-icon selected" : "icon-btn note-sync-icon"}
        aria-label={synced ? "Đang đồng bộ" : "Chưa đồng bộ"}
        title={
          synced
            ? "Đang đồng bộ với iPhone và máy khác của tài khoản Quorvane. Bấm để thôi đồng bộ."
            : "Chưa đồng bộ. Bấm để đồng bộ ghi chú này với iPhone và máy khác."
        }
        aria-haspopup="dialog"
        aria-expanded={shown !== null}
        onClick={press}
      >
        {synced ? <Cloud size={15} /> : <CloudOff size={15} />}
      </button>
      {refusal && <span className="note-sync-error">{refusal}</span>}
      {shown && (
        <div
          ref={panel}
          className="sync-bubble"
          role="dialog"
          aria-label={shown === "explain" ? "Đồng bộ với máy khác" : "Thôi đồng bộ"}
        >
          <p>
            {shown === "explain"
              ? "Ghi chú này được lưu vào tài khoản Quorvane để mở trên iPhone và máy khác đăng nhập cùng tài khoản. Âm thanh và ảnh chụp màn hình vẫn chỉ ở máy này."
              : "Bản trên tài khoản sẽ bị xoá. Ghi chú vẫn còn trên máy này; máy khác giữ bản của chúng nhưng thôi đồng bộ."}
          </p>
          <div className="sync-bubble-actions">
            <button type="button" className="pill-btn" onClick={close}>
              Huỷ
            </button>
            {shown === "explain" ? (
              <button type="button" className="pill-btn primary" onClick={enable}>
                Đồng bộ
              </button>
            ) : (
              <button type="button" className="pill-btn danger" onClick={stop}>
                Thôi đồng bộ
              </button>
            )}
          </div>
        </div>
      )}
    </div>
  );
}
