// The end of a meeting: name it and file it, go on recording, or throw it away.
import { useEffect, useRef, useState, type FormEvent } from "react";
import AppDialog from "../lib/AppDialog";
import { automaticMeetingTitle } from "../notes";
import type { SessionPageModel } from "./session-model";

interface Props {
  model: SessionPageModel;
  onClose(): void;
}

const settle = (p: Promise<unknown>) => void p.catch(() => undefined);

export default function SaveMeetingDialog({ model, onClose }: Props) {
  // Until the user types or picks a name, the field shows the suggested title, else the automatic one.
  const [typed, setTyped] = useState<string | null>(null);
  const [folder, setFolder] = useState("");
  const [discarding, setDiscarding] = useState(false);
  const asked = useRef(false);
  const input = useRef<HTMLInputElement>(null);

  const automatic = automaticMeetingTitle(model.meetingStartedAt);
  const suggested = model.suggestedTitle;
  const title = typed ?? (suggested || automatic);

  useEffect(() => {
    if (asked.current || suggested) return;
    asked.current = true;
    settle(model.suggestTitleNow());
    // Asked once, when the dialog opens: the model's later values do not ask again.
  }, []);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (discarding) return;
    if (title.trim() === "") {
      input.current?.focus();
      return;
    }
    onClose();
    settle(model.stop({ title, groupID: folder || null }));
  };

  const discard = () => {
    onClose();
    settle(model.stop(undefined, true));
  };

  const chips = suggested && suggested !== automatic ? [suggested, automatic] : [automatic];

  return (
    <AppDialog label="Lưu cuộc họp" onClose={onClose} onSubmit={submit} className="save-meeting-dialog">
      <h2>Lưu cuộc họp</h2>
      <label className="field">
        <span className="field-label">TÊN CUỘC HỌP</span>
        <input
          ref={input}
          name="title"
          value={title}
          required
          autoFocus
          onChange={(e) => setTyped(e.target.value)}
        />
      </label>
      {model.titlePending && !suggested ? (
        <p className="title-pending" role="status">
          Đang đặt tên…
        </p>
      ) : (
        <div className="title-chips" role="group" aria-label="Gợi ý tên">
          {chips.map((chip) => (
            <button
              key={chip}
              type="button"
              className={chip === title ? "title-chip selected" : "title-chip"}
              aria-pressed={chip === title}
              onClick={() => setTyped(chip)}
            >
              {chip}
            </button>
          ))}
        </div>
      )}
      <label className="field">
        <span className="field-label">NHÓM GHI CHÚ</span>
        <select name="folder" value={folder} onChange={(e) => setFolder(e.target.value)}>
          <option value="">Tất cả</option>
          {model.noteGroups.map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
        </select>
      </label>
      {discarding ? (
        <div className="discard-question" role="alertdialog" aria-label="Bỏ cuộc họp này?">
          <p className="discard-title">Bỏ cuộc họp này?</p>
          <p className="dialog-text">Bản ghi và bản tóm tắt sẽ bị xóa vĩnh viễn.</p>
          <div className="dialog-actions">
            <button type="button" className="pill-btn" onClick={() => setDiscarding(false)}>
              Quay lại
            </button>
            <button type="button" className="pill-btn danger" onClick={discard}>
              Bỏ cuộc họp
            </button>
          </div>
        </div>
      ) : (
        <div className="dialog-actions save-meeting-actions">
          <button
            type="button"
            className="pill-btn discard-button"
            title="Dừng ghi, không tạo tóm tắt và không lưu ghi chú"
            onClick={() => setDiscarding(true)}
          >
            Dừng, không lưu
          </button>
          <button type="button" className="pill-btn" onClick={onClose}>
            Tiếp tục ghi
          </button>
          <button type="submit" className="pill-btn primary">
            Dừng, tóm tắt &amp; lưu
          </button>
        </div>
      )}
    </AppDialog>
  );
}
