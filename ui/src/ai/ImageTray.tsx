// The attached images of a question being written, the button that picks them, and the thumbnails of
// a sent question.
import { ImagePlus, X } from "lucide-react";
import { useRef } from "react";
import { IMAGE_TYPES, type ImageAttachments } from "./images";

export function ImageTray({ attachments, disabled }: { attachments: ImageAttachments; disabled?: boolean }) {
  if (attachments.images.length === 0 && !attachments.error) return null;
  return (
    <div className="chat-image-tray">
      {attachments.images.map((image) => (
        <span key={image.id} className="chat-image-thumb">
          <img src={image.thumb} alt="Ảnh đính kèm" />
          <button type="button" aria-label="Bỏ ảnh" title="Bỏ ảnh" disabled={disabled} onClick={() => attachments.remove(image.id)}>
            <X size={12} />
          </button>
        </span>
      ))}
      {attachments.error && (
        <span className="chat-image-error" role="alert">
          {attachments.error}
        </span>
      )}
    </div>
  );
}

export function AttachButton({ attachments, disabled }: { attachments: ImageAttachments; disabled?: boolean }) {
  const input = useRef<HTMLInputElement>(null);
  return (
    <>
      <button
        type="button"
        className="chat-attach"
        aria-label="Đính kèm ảnh"
        title="Đính kèm ảnh · hoặc dán ảnh chụp màn hình vào ô hỏi"
        disabled={disabled}
        onClick={() => input.current?.click()}
      >
        <ImagePlus size={16} />
      </button>
      <input
        ref={input}
        type="file"
        accept={IMAGE_TYPES}
        multiple
        hidden
        onChange={(event) => {
          const files = [...(event.target.files ?? [])];
          event.target.value = "";
          if (files.length > 0) void attachments.add(files);
        }}
      />
    </>
  );
}

export function ImageStrip({ images }: { images: readonly unknown[] | undefined }) {
  const shown = (images ?? []).filter((i): i is string => typeof i === "string" && i.startsWith("data:image/"));
  if (shown.length === 0) return null;
  return (
    <div className="chat-image-strip">
      {shown.map((src, i) => (
        <img key={i} src={src} alt="Ảnh đính kèm" />
      ))}
    </div>
  );
}
