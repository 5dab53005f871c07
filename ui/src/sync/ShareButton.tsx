import { Forward } from "lucide-react";
import { useRef, useState } from "react";
import type { Folder, Note } from "../lib/note-record";
import { useDismiss } from "./dismiss";
import SharePanel from "./SharePanel";
import "./sync.css";

interface Props {
  note: Note;
  folders: readonly Folder[];
  signedIn: boolean;
}

/** The note header's share button and its panel. */
export default function ShareButton({ note, folders, signedIn }: Props) {
  // The panel belongs to the note it was opened for: showing another note closes it.
  const [openFor, setOpenFor] = useState<string | null>(null);
  const open = openFor === note.id;
  const button = useRef<HTMLButtonElement>(null);
  const panel = useRef<HTMLDivElement>(null);
  const close = () => setOpenFor(null);
  useDismiss(open, [button, panel], close);

  return (
    <div className="share-anchor">
      <button
        ref={button}
        type="button"
        className={open ? "pill-btn share-button open" : "pill-btn share-button"}
        title="Gửi ghi chú bằng link hoặc mã QR, người nhận không cần tài khoản"
        aria-haspopup="dialog"
        aria-expanded={open}
        onClick={() => setOpenFor(open ? null : note.id)}
      >
        <Forward size={15} />
        Chia sẻ
      </button>
      {open && <SharePanel ref={panel} note={note} folders={folders} signedIn={signedIn} onClose={close} />}
    </div>
  );
}
