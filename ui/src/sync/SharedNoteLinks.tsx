import { useEffect, useRef, useState } from "react";
import AppDialog from "../lib/AppDialog";
import type { Note } from "../lib/note-record";
import { bridge } from "../shell/bridge";
import type { NoteSyncEngine } from "./engine";
import { parseShareLink, rejectionCode, runErrorText, SAVED_LATER_TEXT, shareErrorText, SIGNED_OUT_DEEP_LINK_TEXT } from "./share-links";
import "./sync.css";

/** How long a saved shared note may take to arrive through sync before the dialog says it will come later. */
export const ARRIVAL_WAIT_MS = 20_000;

type DialogState = { busy: true } | { busy: false; error: string } | { busy: false; message: string };

interface Props {
  engine: NoteSyncEngine;
  notes: readonly Note[];
  /** Shows the note on the notes page. */
  onOpenNote(id: string): void;
}

interface Awaited {
  id: string;
  timer: ReturnType<typeof setTimeout>;
  done(): void;
}

/**
 * The "quorvane://n/{token}" links the application receives: each shared note is saved into the
 * account, and opened once sync brings it here. Mounted once, in the main window of the application.
 */
export default function SharedNoteLinks({ engine, notes, onOpenNote }: Props) {
  const [dialog, setDialog] = useState<DialogState | null>(null);
  const latest = useRef({ engine, notes, onOpenNote });
  const awaited = useRef<Awaited | null>(null);

  useEffect(() => {
    latest.current = { engine, notes, onOpenNote };
  });

  // The awaited note is looked for in every notes list the page gets.
  useEffect(() => {
    const wait = awaited.current;
    const arrived = wait && notes.find((n) => n.id.toLowerCase() === wait.id);
    if (!wait || !arrived) return;
    clearTimeout(wait.timer);
    awaited.current = null;
    setDialog(null);
    latest.current.onOpenNote(arrived.id);
    wait.done();
  }, [notes]);

  useEffect(() => {
    let alive = true;
    let running = false;
    let again = false;

    // Waits until the note is here (it opens) or the wait is over (the dialog says it comes later).
    const awaitNote = (id: string) =>
      new Promise<void>((resolve) => {
        const present = latest.current.notes.find((n) => n.id.toLowerCase() === id);
        if (present) {
          setDialog(null);
          latest.current.onOpenNote(present.id);
          return resolve();
        }
        const timer = setTimeout(() => {
          awaited.current = null;
          if (alive) setDialog({ busy: false, message: SAVED_LATER_TEXT });
          resolve();
        }, ARRIVAL_WAIT_MS);
        awaited.current = { id, timer, done: resolve };
        latest.current.engine.syncNow();
      });

    const save = async (link: string) => {
      const token = parseShareLink(link);
      if (!token) return;
      setDialog({ busy: true });
      let noteId: string;
      try {
        const answer = await bridge.shareCall("copy_share", { p_token: token });
        if ((answer?.error !== undefined && answer.error !== null) || typeof answer?.note_id !== "string") {
          return setDialog({ busy: false, error: shareErrorText(typeof answer?.error === "string" ? answer.error : "") });
        }
        noteId = answer.note_id.toLowerCase();
      } catch (error) {
        const code = rejectionCode(error);
        const text = code === "signed_out" || code === "not_configured" ? SIGNED_OUT_DEEP_LINK_TEXT : runErrorText(error);
        return setDialog({ busy: false, error: text });
      }
      if (alive) await awaitNote(noteId);
    };

    // One pass at a time; links announced during a pass are taken by one more pass after it.
    const pass = async () => {
      if (running) {
        again = true;
        return;
      }
      running = true;
      do {
        again = false;
        const links = await bridge.takeAppLinks().catch(() => [] as string[]);
        for (const link of Array.isArray(links) ? links : []) {
          if (!alive) break;
          if (typeof link === "string") await save(link);
        }
      } while (again && alive);
      running = false;
    };

    const off = bridge.onAppLink(() => void pass());
    off.catch(() => undefined);
    // Taking empties the queue: the first pass starts a turn later, so a mount that is at once
    // undone (development's double mount) takes nothing it would then drop.
    const first = setTimeout(() => void pass(), 0);
    return () => {
      alive = false;
      clearTimeout(first);
      if (awaited.current) clearTimeout(awaited.current.timer);
      awaited.current = null;
      void off.then((unlisten) => unlisten(), () => undefined);
    };
  }, []);

  if (!dialog) return null;
  const close = () => !dialog.busy && setDialog(null);
  const heading = dialog.busy ? "Đang lưu ghi chú được chia sẻ…" : "error" in dialog ? "Chưa lưu được ghi chú" : "Đã lưu ghi chú";
  return (
    <AppDialog label="Lưu ghi chú được chia sẻ" className="shared-note-dialog" onClose={close}>
      <h2>{heading}</h2>
      {"error" in dialog && (
        <p className="dialog-error" role="alert">
          {dialog.error}
        </p>
      )}
      {"message" in dialog && <p className="dialog-text">{dialog.message}</p>}
      {!dialog.busy && (
        <div className="dialog-actions">
          <button type="button" className="pill-btn primary" onClick={close}>
            OK
          </button>
        </div>
      )}
    </AppDialog>
  );
}
