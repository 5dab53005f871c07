// The chat with one note: a pill under the note that opens into a card over the editor, with the
// history, the answer being written, follow-up questions and the question form.
import { Maximize2, Minimize2, Minus, Send, Trash2 } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from "react";
import type { ChatMessage, Note, TranscriptSegment } from "../lib/note-record";
import { PRESET_QUESTIONS } from "../notes";
import { chatMessagesOf, CONTINUE_QUESTION, IMAGE_QUESTION, noteHasContent, QUESTION_MAX } from "./chat-history";
import type { NoteChatModel } from "./chat-models";
import { AttachButton, ImageStrip, ImageTray } from "./ImageTray";
import { useImageAttachments } from "./images";
import { MarkdownView } from "./markdown";
import "./chat.css";

export interface NoteChatPanelProps {
  model: { noteChat: NoteChatModel };
  note: Note;
  onEvidence(ids: string[]): void;
}

const PEEK_OPEN_MS = 140;
const PEEK_CLOSE_MS = 380;
const STICK_PX = 80;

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

export function NoteChatPanel(props: NoteChatPanelProps) {
  return <NoteChat key={props.note.id} {...props} />;
}

type Openness = "closed" | "peek" | "open";

function NoteChat({ model, note, onEvidence }: NoteChatPanelProps) {
  const chat = model.noteChat;
  const status = chat.statuses[note.id];
  const messages = chatMessagesOf(note);
  const segments = Array.isArray(note.transcriptSegments) ? note.transcriptSegments.filter((s) => !!s && typeof s.id === "string") : [];
  const content = noteHasContent(note);
  const pending = !!status?.pending;
  const error = status && !status.pending ? status.error : "";
  const streaming = pending && !!status?.answer?.answer;

  const [openness, setOpennessState] = useState<Openness>("closed");
  // Read by the effects of the same commit, before the state is.
  const opennessNow = useRef<Openness>("closed");
  const setOpenness = useCallback((next: Openness) => {
    opennessNow.current = next;
    setOpennessState(next);
  }, []);
  const [maximised, setMaximised] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [text, setText] = useState("");
  const [unread, setUnread] = useState(false);
  const attachments = useImageAttachments();
  const root = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLTextAreaElement>(null);
  const card = useRef<HTMLElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const awaiting = useRef(false);
  const focusWanted = useRef(false);

  const stopTimer = () => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => stopTimer, []);

  const openFocused = useCallback(() => {
    stopTimer();
    setOpenness("open");
    setUnread(false);
    focusWanted.current = true;
  }, [setOpenness]);
  const close = useCallback(() => {
    stopTimer();
    setOpenness("closed");
    setConfirming(false);
  }, [setOpenness]);

  useEffect(() => {
    if (openness !== "closed" && focusWanted.current) {
      focusWanted.current = false;
      // While a question runs the box is disabled: the card takes the focus instead.
      if (input.current && !input.current.disabled) input.current.focus();
      else card.current?.focus();
    }
  });

  // The card comes back as soon as the answer it sent for starts, fails or ends.
  useEffect(() => {
    if (!awaiting.current) return;
    if (streaming || !pending) {
      awaiting.current = false;
      openFocused();
    }
  }, [streaming, pending, openFocused]);

  const seen = useRef(messages.length);
  useEffect(() => {
    if (messages.length > seen.current && opennessNow.current === "closed") setUnread(true);
    seen.current = messages.length;
  }, [messages.length]);

  // Pressing outside closes; Escape steps back one level.
  useEffect(() => {
    if (openness === "closed") return;
    const down = (event: PointerEvent) => {
      if (root.current && !root.current.contains(event.target as Node)) close();
    };
    const key = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      if (confirming) setConfirming(false);
      else if (maximised) setMaximised(false);
      else close();
    };
    document.addEventListener("pointerdown", down);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", down);
      document.removeEventListener("keydown", key);
    };
  }, [openness, confirming, maximised, close]);

  useLayoutEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });

  const ask = (question: string, images = attachments.images) => {
    if (pending || note.saving) return;
    const asked = question.trim() || (images.length > 0 ? IMAGE_QUESTION : "");
    if (!asked) return;
    stick.current = true;
    chat.ask(note.id, asked, images);
    if (!maximised) {
      awaiting.current = true;
      close();
    }
  };
  const send = () => {
    if (!text.trim() && attachments.images.length === 0) return;
    ask(text);
    setText("");
    attachments.clear();
  };

  const inputDisabled = pending || !!note.saving || !content;
  const canClear = !pending && messages.length > 0;
  const pillLabel = streaming
    ? "Đang viết câu trả lời…"
    : pending
      ? "Đang đọc transcript…"
      : error
        ? "Chưa trả lời được · mở để thử lại"
        : unread
          ? "Có câu trả lời mới"
          : !content && messages.length === 0
            ? "Ghi chú chưa có nội dung để hỏi"
            : "Hỏi về cuộc họp này";
  const pillDisabled = !content && messages.length === 0 && !pending;

  const peekHold = () =>
    text.trim() !== "" || attachments.images.length > 0 || maximised || confirming || document.activeElement === input.current;

  if (openness === "closed") {
    return (
      <div className="note-chat" ref={root}>
        <button
          type="button"
          className={`note-chat-pill${pending ? " pending" : ""}${error ? " failed" : ""}`}
          disabled={pillDisabled}
          onClick={openFocused}
          onPointerEnter={(event) => {
            if (event.pointerType !== "mouse" || pillDisabled) return;
            stopTimer();
            timer.current = setTimeout(() => setOpenness("peek"), PEEK_OPEN_MS);
          }}
          onPointerLeave={stopTimer}
        >
          {unread && <span className="note-chat-dot" aria-hidden="true" />}
          {pillLabel}
        </button>
      </div>
    );
  }

  const last = messages[messages.length - 1];
  const followUps = !error && last?.role === "assistant" && Array.isArray(last.followUps) ? last.followUps.filter((f) => typeof f === "string" && f.trim()) : [];
  const suggestions: ReactNode = followUps.length > 0
    ? followUps.map((q, i) => (
        <button key={i} type="button" disabled={inputDisabled} onClick={() => ask(q, [])}>
          {q}
        </button>
      ))
    : PRESET_QUESTIONS.map((p) => (
        <button key={p.label} type="button" disabled={inputDisabled} title={p.question} onClick={() => ask(p.question, [])}>
          {p.label}
        </button>
      ));

  const pick = (id: string) => {
    close();
    onEvidence([id]);
  };

  return (
    <div
      className={`note-chat${maximised ? " maximised" : ""}`}
      ref={root}
      onPointerDown={() => openness === "peek" && setOpenness("open")}
      onPointerEnter={() => stopTimer()}
      onPointerLeave={(event) => {
        if (openness !== "peek" || event.pointerType !== "mouse") return;
        stopTimer();
        timer.current = setTimeout(() => {
          if (!peekHold()) setOpenness("closed");
        }, PEEK_CLOSE_MS);
      }}
    >
      <section className="note-chat-card" aria-label="Hỏi đáp cuộc họp" ref={card} tabIndex={-1}>
        <header className="note-chat-head">
          <h3>Hỏi đáp cuộc họp</h3>
          <button
            type="button"
            aria-label="Xóa lịch sử chat"
            title={pending ? "Chờ AI trả lời xong để xóa lịch sử" : "Xóa lịch sử chat"}
            disabled={!canClear}
            onClick={() => setConfirming(true)}
          >
            <Trash2 size={15} />
          </button>
          <button
            type="button"
            aria-label={maximised ? "Khôi phục kích thước chat" : "Phóng to chat"}
            title={maximised ? "Khôi phục kích thước chat" : "Phóng to chat"}
            onClick={() => setMaximised((m) => !m)}
          >
            {maximised ? <Minimize2 size={15} /> : <Maximize2 size={15} />}
          </button>
          <button type="button" aria-label="Thu nhỏ khung chat" title="Thu nhỏ khung chat" onClick={close}>
            <Minus size={15} />
          </button>
        </header>
        {confirming && (
          <div className="note-chat-confirm" role="alertdialog" aria-label="Xóa lịch sử chat">
            <p>Xóa toàn bộ lịch sử chat của ghi chú này?</p>
            <button type="button" onClick={() => setConfirming(false)}>
              Hủy
            </button>
            <button
              type="button"
              className="danger"
              onClick={() => {
                setConfirming(false);
                chat.clear(note.id);
              }}
            >
              Xóa lịch sử
            </button>
          </div>
        )}
        <div
          className="note-chat-messages"
          ref={list}
          role="log"
          aria-live="polite"
          aria-label="Lịch sử hỏi đáp"
          onScroll={(event) => {
            const el = event.currentTarget;
            stick.current = el.scrollHeight - el.scrollTop - el.clientHeight <= STICK_PX;
          }}
        >
          {messages.map((m, i) => (
            <Message
              key={typeof m.id === "string" ? m.id : i}
              message={m}
              lastOne={i === messages.length - 1}
              segments={segments}
              onPick={pick}
              onContinue={inputDisabled ? undefined : () => ask(CONTINUE_QUESTION, [])}
            />
          ))}
          {pending && status && (
            <>
              <div className="chat-message user">
                <ImageStrip images={status.images.map((i) => i.thumb)} />
                <p>{status.question}</p>
              </div>
              {status.answer?.answer && (
                <div className="chat-message assistant streaming">
                  <MarkdownView markdown={status.answer.answer} streaming />
                  <span className="chat-caret" aria-hidden="true" />
                </div>
              )}
              <p className="chat-progress" role="status">
                {streaming ? "AI đang viết…" : "Đang đọc nội dung và trả lời…"}
              </p>
            </>
          )}
          {error && status && (
            <div className="chat-error" role="alert">
              <p className="chat-error-head">Chưa trả lời được:</p>
              <ImageStrip images={status.images.map((i) => i.thumb)} />
              <p className="chat-error-question">{status.question}</p>
              <p className="chat-error-text">{error}</p>
              <button type="button" disabled={!!note.saving} onClick={() => ask(status.question, status.images)}>
                Thử lại
              </button>
              <button
                type="button"
                onClick={() => {
                  setText(status.question);
                  input.current?.focus();
                }}
              >
                Sửa câu hỏi
              </button>
            </div>
          )}
        </div>
        <div className="chat-suggestions">{suggestions}</div>
        <form
          className="chat-form"
          onSubmit={(event) => {
            event.preventDefault();
            send();
          }}
          onDragOver={attachments.onDragOver}
          onDrop={attachments.onDrop}
        >
          <ImageTray attachments={attachments} disabled={inputDisabled} />
          <div className="chat-form-row">
            <textarea
              ref={input}
              rows={1}
              aria-label="Câu hỏi về cuộc họp"
              placeholder={attachments.images.length > 0 ? "Hỏi về ảnh này…" : "Hỏi bất cứ điều gì, hoặc dán ảnh chụp màn hình…"}
              maxLength={QUESTION_MAX}
              value={text}
              disabled={inputDisabled}
              onChange={(event) => setText(event.target.value)}
              onPaste={attachments.onPaste}
              onKeyDown={(event) => {
                if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
                  event.preventDefault();
                  send();
                }
              }}
            />
            <AttachButton attachments={attachments} disabled={inputDisabled} />
            <button
              type="submit"
              className="chat-send"
              aria-label="Gửi câu hỏi"
              title="Gửi câu hỏi"
              disabled={inputDisabled || (!text.trim() && attachments.images.length === 0)}
            >
              <Send size={16} />
            </button>
          </div>
        </form>
      </section>
    </div>
  );
}

function Message({
  message,
  lastOne,
  segments,
  onPick,
  onContinue,
}: {
  message: ChatMessage;
  lastOne: boolean;
  segments: readonly TranscriptSegment[];
  onPick(id: string): void;
  onContinue?: () => void;
}) {
  if (message.role === "user") {
    return (
      <div className="chat-message user">
        {typeof message.quote === "string" && message.quote && <blockquote className="chat-quote">“{message.quote}”</blockquote>}
        <ImageStrip images={message.images} />
        <p>{message.content}</p>
      </div>
    );
  }
  return (
    <div className="chat-message assistant">
      <MarkdownView markdown={message.content} streaming={message.incomplete === true} />
      {Array.isArray(message.evidenceIds) && <EvidenceList ids={message.evidenceIds} segments={segments} onPick={onPick} />}
      {message.incomplete === true && (
        <div className="chat-incomplete">
          <p>Câu trả lời chưa hoàn tất. Bạn có thể yêu cầu AI viết tiếp.</p>
          {lastOne && (
            <button type="button" disabled={!onContinue} onClick={onContinue}>
              Viết tiếp
            </button>
          )}
        </div>
      )}
    </div>
  );
}

export default NoteChatPanel;
