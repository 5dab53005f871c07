// The saved note's files: "Tải về" saves its plain transcript and its subtitles, and a note without a
// summary offers each subtitle file on its own. The controller saves them through the save dialog
// and shows each saved file in the file manager.
import { Download } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { Note } from "../lib/note-record";
import { offersTranslatedSubtitles, SUBTITLE_MODES } from "../notes";
import type { FileJobView } from "./page-model";
import { errorText } from "./texts";

const NEEDS_TRANSLATION = "Cần bật dịch sang tiếng Việt";

// One save at a time per group of buttons, and the failure of the last one as a line.
function useSaving() {
  const [failure, setFailure] = useState("");
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  const run = async (save: () => Promise<unknown>) => {
    setBusy(true);
    setFailure("");
    let text = "";
    try {
      await save();
    } catch (error) {
      text = errorText(error) || "Không lưu được file";
    }
    if (!alive.current) return;
    setBusy(false);
    setFailure(text);
  };
  return { failure, busy, run };
}

/** The three subtitle files side by side, for a note that has only its transcript. */
export function SubtitleButtons({ job, note }: { job: FileJobView; note: Note }) {
  const { failure, busy, run } = useSaving();
  const translated = offersTranslatedSubtitles(note);
  return (
    <div className="file-subtitles" role="group" aria-label="Tải phụ đề">
      {SUBTITLE_MODES.map((m) => {
        const offered = m.mode === "source" || translated;
        return (
          <button
            key={m.mode}
            type="button"
            className="file-subtitle"
            disabled={busy || !offered}
            onClick={() => void run(() => job.downloadSubtitles(note, m.mode))}
          >
            <span className="file-subtitle-label">{m.label}</span>
            <span className="file-hint">{offered ? m.hint : NEEDS_TRANSLATION}</span>
          </button>
        );
      })}
      {failure && (
        <p className="file-error" role="alert">
          {failure}
        </p>
      )}
    </div>
  );
}

/** "Tải về": the transcript as text, then the subtitles. */
export function DownloadButton({ job, note }: { job: FileJobView; note: Note }) {
  const { failure, busy, run } = useSaving();
  return (
    <span className="file-download">
      <button type="button" className="pill-btn" disabled={busy} onClick={() => void run(() => job.download(note))}>
        <Download size={15} aria-hidden="true" />
        Tải về
      </button>
      {failure && (
        <span className="file-error" role="alert">
          {failure}
        </span>
      )}
    </span>
  );
}
