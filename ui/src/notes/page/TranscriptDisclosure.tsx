// The note's transcript under its body, read-only: one entry per segment (the evidence links point at
// them), or the plain transcript's lines. Long meetings have thousands of lines, so only the visible
// part is rendered.
import { ChevronRight, Copy } from "lucide-react";
import { forwardRef, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState } from "react";
import type { Note, TranscriptSegment } from "../../lib/note-record";
import { formatDate, segmentsOf, transcriptCopyText } from "../text-forms";
import VirtualList, { type VirtualListHandle } from "./VirtualList";

const FEEDBACK_MS = 1800;

const text = (value: unknown): string => (typeof value === "string" ? value : "");

function sourceLabel(source: unknown): string {
  if (source === "microphone") return "Microphone";
  if (source === "file") return "File ghi âm";
  return "System audio";
}

function entryHead(s: TranscriptSegment): string {
  let head = `${formatDate(text(s.timestamp), false)} · ${sourceLabel(s.audioSource)}`;
  if (typeof s.speaker === "string" && s.speaker !== "") head += ` · ${s.speaker}${s.speakerProvisional ? " (tạm)" : ""}`;
  return head;
}

export interface TranscriptHandle {
  /** Makes the segment's entry exist (rendered) and returns it once it does, for scrolling to it. */
  reveal(id: string): void;
}

interface Props {
  note: Note;
  open: boolean;
  onToggle(): void;
  highlight: ReadonlySet<string>;
}

const TranscriptDisclosure = forwardRef<TranscriptHandle, Props>(function TranscriptDisclosure({ note, open, onToggle, highlight }, ref) {
  const rawSegments = note.transcriptSegments;
  const segments = useMemo(() => segmentsOf({ transcriptSegments: rawSegments } as Note), [rawSegments]);
  const plain = text(note.transcript);
  const lines = useMemo(() => (segments.length > 0 ? [] : plain.trim() === "" ? [] : plain.split("\n")), [segments.length, plain]);
  const hasTranscript = segments.length > 0 || lines.length > 0;
  const list = useRef<VirtualListHandle>(null);
  const [feedback, setFeedback] = useState<"copied" | "failed" | null>(null);
  const feedbackTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(feedbackTimer.current), []);

  useImperativeHandle(
    ref,
    () => ({
      reveal(id) {
        list.current?.reveal(segments.findIndex((s) => s.id === id));
      },
    }),
    [segments],
  );

  const show = (kind: "copied" | "failed") => {
    clearTimeout(feedbackTimer.current);
    setFeedback(kind);
    feedbackTimer.current = setTimeout(() => setFeedback(null), FEEDBACK_MS);
  };
  // The web view refuses the clipboard outside a user gesture: the write starts in the click itself.
  const copy = () => {
    let writing: Promise<void>;
    try {
      writing = navigator.clipboard.writeText(transcriptCopyText(note));
    } catch (error) {
      writing = Promise.reject(error);
    }
    writing.then(
      () => show("copied"),
      () => show("failed"),
    );
  };

  const segmentKey = useCallback((i: number) => `s-${i}-${segments[i].id}`, [segments]);
  const segmentEstimate = useCallback((i: number) => 56 + Math.ceil(text(segments[i].cleanText).length / 90) * 20, [segments]);
  const renderSegment = (i: number) => {
    const s = segments[i];
    const clean = text(s.cleanText);
    const raw = text(s.rawText);
    return (
      <div id={`transcript-${s.id}`} className={highlight.has(s.id) ? "transcript-entry highlighted" : "transcript-entry"}>
        <div className="transcript-entry-head">{entryHead(s)}</div>
        <p className="transcript-entry-text">{clean}</p>
        {raw !== "" && raw !== clean && <p className="transcript-entry-raw">{`Bản nhận diện gốc: ${raw}`}</p>}
      </div>
    );
  };
  const lineKey = useCallback((i: number) => `l-${i}`, []);
  const lineEstimate = useCallback((i: number) => 22 + Math.floor(lines[i].length / 100) * 20, [lines]);

  return (
    <section className={open ? "transcript-disclosure open" : "transcript-disclosure"}>
      <div className="transcript-disclosure-head">
        <button type="button" className="transcript-toggle" aria-expanded={open} onClick={onToggle}>
          <ChevronRight size={15} className="disclosure-chevron" aria-hidden="true" />
          Transcript gốc · chỉ đọc
        </button>
        {hasTranscript && (
          <button type="button" className="pill-btn transcript-copy" title="Copy transcript" onClick={copy}>
            <Copy size={13} aria-hidden="true" />
            {feedback === "copied" ? "Đã copy" : "Copy"}
          </button>
        )}
        {feedback === "failed" && (
          <span className="copy-failed" role="status">
            Không copy được
          </span>
        )}
      </div>
      {open &&
        (segments.length > 0 ? (
          <VirtualList
            ref={list}
            className="transcript-entries"
            label="Transcript gốc"
            count={segments.length}
            itemKey={segmentKey}
            estimate={segmentEstimate}
            render={renderSegment}
          />
        ) : lines.length > 0 ? (
          <VirtualList
            className="transcript-entries plain"
            label="Transcript gốc"
            count={lines.length}
            itemKey={lineKey}
            estimate={lineEstimate}
            render={(i) => <p className="transcript-line">{lines[i] || "\u00a0"}</p>}
          />
        ) : (
          <p className="transcript-empty">Ghi chú này không có transcript.</p>
        ))}
    </section>
  );
});

export default TranscriptDisclosure;
