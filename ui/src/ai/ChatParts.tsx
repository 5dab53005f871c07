// The pieces both chat cards are built of: the pill, the bubbles of a question and an answer, the
// answer being written, the sources of an answer, and the question form.
import { Minus, Send, Trash2 } from "lucide-react";
import type { ChangeEvent, KeyboardEvent, PointerEvent, ReactNode } from "react";
import type { ChatMessage, TranscriptSegment } from "../lib/note-record";
import { QUESTION_MAX } from "./chat-history";
import { AttachButton, ImageStrip, ImageTray } from "./ImageTray";
import type { ImageAttachments } from "./images";
import { MarkdownView } from "./markdown";

const SHORT_TIME = new Intl.DateTimeFormat("vi-VN", { hour: "2-digit", minute: "2-digit" });

function segmentLabel(segment: TranscriptSegment): string {
  const at = new Date(segment.timestamp);
  const time = Number.isNaN(at.getTime()) ? String(segment.timestamp ?? "") : SHORT_TIME.format(at);
  return typeof segment.speaker === "string" && segment.speaker.trim() !== "" ? `${time} · ${segment.speaker}` : time;
}

export function EvidenceList({
  ids,
  segments,
  onPick,
}: {
  ids: readonly unknown[];
  segments: readonly TranscriptSegment[];
  onPick(id: string): void;
}) {
  const valid = ids.filter((id): id is string => typeof id === "string");
  if (valid.length === 0) return null;
  const byId = new Map(segments.map((s) => [s.id, s]));
  return (
    <details className="chat-evidence">
      <summary>Căn cứ · {valid.length}</summary>
      <div className="chat-evidence-list">
        {valid.map((id, i) => {
          const segment = byId.get(id);
          if (!segment) return null;
          return (
            <button key={`${id}-${i}`} type="button" title={segment.cleanText} onClick={() => onPick(id)}>
              {segmentLabel(segment)}
            </button>
          );
        })}
      </div>
    </details>
  );
}

/** The closed card: what it is doing or for, with a dot for an answer not yet seen. */
export function ChatPill({
  label,
  title,
  pending,
  error,
  unread,
  disabled,
  handlers,
}: {
  label: string;
  title?: string;
  pending: boolean;
  error?: string;
  unread: boolean;
  disabled: boolean;
  handlers: { onClick(): void; onPointerEnter(event: PointerEvent): void; onPointerLeave(): void };
}) {
  return (
    <button
      type="button"
      className={`note-chat-pill${pending ? " pending" : ""}${error ? " failed" : ""}`}
      title={title}
      disabled={disabled}
      {...handlers}
    >
      {unread && <span className="note-chat-dot" aria-hidden="true" />}
      {label}
    </button>
  );
}

/** The card's head: its title, the button that clears the history, `children`, and the one that closes it. */
export function ChatCardHead({
  title,
  clear,
  closeLabel,
  onClose,
  children,
}: {
  title: string;
  clear: { label: string; title: string; disabled: boolean; onClick(): void };
  closeLabel: string;
  onClose(): void;
  children?: ReactNode;
}) {
  return (
    <header className="note-chat-head">
      <h3>{title}</h3>
      <button type="button" aria-label={clear.label} title={clear.title} disabled={clear.disabled} onClick={clear.onClick}>
        <Trash2 size={15} />
      </button>
      {children}
      <button type="button" aria-label={closeLabel} title={closeLabel} onClick={onClose}>
        <Minus size={15} />
      </button>
    </header>
  );
}

/** A question as asked: the quoted passage, the attached images and the words. */
export function QuestionBubble({ quote, images, text }: { quote?: string; images: readonly unknown[] | undefined; text: ReactNode }) {
  return (
    <div className="chat-message user">
      {quote && <blockquote className="chat-quote">“{quote}”</blockquote>}
      <ImageStrip images={images} />
      <p>{text}</p>
    </div>
  );
}

/** An answer with its sources; `children` follow them. */
export function AnswerBubble({
  message,
  segments,
  onPick,
  children,
}: {
  message: ChatMessage;
  segments: readonly TranscriptSegment[];
  onPick(id: string): void;
  children?: ReactNode;
}) {
  return (
    <div className="chat-message assistant">
      <MarkdownView markdown={message.content} streaming={message.incomplete === true} />
      {Array.isArray(message.evidenceIds) && <EvidenceList ids={message.evidenceIds} segments={segments} onPick={onPick} />}
      {children}
    </div>
  );
}

/** The answer while it is written, and what the AI is doing. */
export function AnswerUnderWay({ answer, streaming, reading }: { answer?: string; streaming: boolean; reading: string }) {
  return (
    <>
      {answer && (
        <div className="chat-message assistant streaming">
          <MarkdownView markdown={answer} streaming />
          <span className="chat-caret" aria-hidden="true" />
        </div>
      )}
      <p className="chat-progress" role="status">
        {streaming ? "AI đang viết…" : reading}
      </p>
    </>
  );
}

/** Enter sends; Shift-Enter and a composition still under way do not. */
export function sendOnEnter(send: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
      event.preventDefault();
      send();
    }
  };
}

/** What the question box does alike in both cards: holds the text, takes pasted images, sends on Enter. */
export function questionBox(text: string, setText: (text: string) => void, attachments: ImageAttachments, send: () => void) {
  return {
    maxLength: QUESTION_MAX,
    value: text,
    onChange: (event: ChangeEvent<HTMLInputElement | HTMLTextAreaElement>) => setText(event.target.value),
    onPaste: attachments.onPaste,
    onKeyDown: sendOnEnter(send),
  };
}

/** The question form: `above` the attached images, then the question box, the attach and send buttons. */
export function QuestionForm({
  attachments,
  disabled,
  sendDisabled,
  onSend,
  above,
  children,
}: {
  attachments: ImageAttachments;
  disabled: boolean;
  sendDisabled: boolean;
  onSend(): void;
  above?: ReactNode;
  children: ReactNode;
}) {
  return (
    <form
      className="chat-form"
      onSubmit={(event) => {
        event.preventDefault();
        onSend();
      }}
      onDragOver={attachments.onDragOver}
      onDrop={attachments.onDrop}
    >
      {above}
      <ImageTray attachments={attachments} disabled={disabled} />
      <div className="chat-form-row">
        {children}
        <AttachButton attachments={attachments} disabled={disabled} />
        <button type="submit" className="chat-send" aria-label="Gửi câu hỏi" title="Gửi câu hỏi" disabled={sendDisabled}>
          <Send size={16} />
        </button>
      </div>
    </form>
  );
}
