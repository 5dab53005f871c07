import { useEffect, useRef, useState, type FormEvent } from "react";
import AppDialog from "../lib/AppDialog";

export type FolderDialogKind = "create" | "rename" | "delete";

const TEXTS: Record<FolderDialogKind, { label: string; heading: string; confirm: string }> = {
  create: { label: "Tạo thư mục", heading: "Tạo thư mục ghi chú", confirm: "Lưu" },
  rename: { label: "Đổi tên", heading: "Đổi tên thư mục", confirm: "Lưu" },
  delete: { label: "Xóa thư mục", heading: "Xóa thư mục?", confirm: "Xóa" },
};

export const FOLDER_NAME_ERROR = "Tên thư mục không được trống hoặc trùng.";

interface Props {
  kind: FolderDialogKind;
  initialName?: string;
  /** Returns false to keep the dialog open with the error line. */
  onSubmit(name: string): boolean;
  onClose(): void;
}

export default function FolderDialog({ kind, initialName = "", onSubmit, onClose }: Props) {
  const [name, setName] = useState(initialName);
  const [error, setError] = useState("");
  const field = useRef<HTMLInputElement>(null);
  const texts = TEXTS[kind];

  useEffect(() => field.current?.focus(), []);

  // An empty name goes to the model like any other and is refused there with the page's own line.
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (onSubmit(name)) onClose();
    else {
      setError(FOLDER_NAME_ERROR);
      field.current?.focus();
    }
  };

  return (
    <AppDialog label={texts.label} className="folder-dialog" onClose={onClose} onSubmit={submit}>
      <h2>{texts.heading}</h2>
      {kind === "delete" ? (
        <p className="dialog-text">Ghi chú trong thư mục vẫn còn ở Tất cả.</p>
      ) : (
        <label className="field">
          <span className="field-label">TÊN THƯ MỤC</span>
          <input
            ref={field}
            aria-required="true"
            aria-invalid={error ? true : undefined}
            value={name}
            onChange={(e) => setName(e.target.value)}
          />
        </label>
      )}
      {error && (
        <p className="dialog-error" role="alert">
          {error}
        </p>
      )}
      <div className="dialog-actions">
        <button type="button" className="pill-btn" onClick={onClose}>
          Hủy
        </button>
        <button type="submit" className={kind === "delete" ? "pill-btn danger" : "pill-btn primary"}>
          {texts.confirm}
        </button>
      </div>
    </AppDialog>
  );
}
