// The chat with one note: a pill under the note that opens into a card over the editor, with the
// history, the answer being written, follow-up questions and the question form.
import { Maximize2, Minimize2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import type { ChatMessage, Note, TranscriptSegment } from "../lib/note-record";
import { PRESET_QUESTIONS } from "../notes";
import { chatMessagesOf, CONTINUE_QUESTION, IMAGE_QUESTION, noteHasContent } from "./chat-history";
import type { NoteChatModel } from "./chat-models";
import { AnswerBubble, AnswerUnderWay, ChatCardHead, ChatPill, QuestionBubble, questionBox, QuestionForm } from "./ChatParts";
import { ImageStrip } from "./ImageTray";
import { useImageAttachments } from "./images";
import { chatPillLabel, useChatCard } from "./use-chat-card";
import "./chat.css";

export interface NoteChatPanelProps {
  model: { noteChat: NoteChatModel };
  note: Note;
  onEvidence(ids: string[]): void;
}

const STICK_PX = 80;

export function NoteChatPanel(props: NoteChatPanelProps) {
  return <NoteChat key={props.note.id} {...props} />;
}

function NoteChat({ model, note, onEvidence }: NoteChatPanelProps) {
  const chat = model.noteChat;
  const status = chat.statuses[note.id];
  const messages = chatMessagesOf(note);
  const segments = Array.isArray(note.transcriptSegments) ? note.transcriptSegments.filter((s) => !!s && typeof s.id === "string") : [];
  const content = noteHasContent(note);
  const pending = !!status?.pending;
  const error = status && !status.pending ? status.error : "";
  const streaming = pending && !!status?.answer?.answer;

  const [maximised, setMaximised] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [text, setText] = useState("");
  const attachments = useImageAttachments();
  const root = useRef<HTMLDivElement>(null);
  const forgetConfirming = useCallback(() => setConfirming(false), []);
  const { openness, unread, input, card, list, stick, close, awaitAnswer, pillHandlers, cardHandlers } =
    useChatCard<HTMLTextAreaElement>({ pending, streaming, messageCount: messages.length, onClose: forgetConfirming });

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

  const ask = (question: string, images = attachments.images) => {
    if (pending || note.saving) return;
    const asked = question.trim() || (images.length > 0 ? IMAGE_QUESTION : "");
    if (!asked) return;
    stick.current = true;
    chat.ask(note.id, asked, images);
    if (!maximised) awaitAnswer();
  };
  const send = () => {
    if (!text.trim() && attachments.images.length === 0) return;
    ask(text);
    setText("");
    attachments.clear();
  };

  const inputDisabled = pending || !!note.saving || !content;
  const canClear = !pending && messages.length > 0;
  const pillLabel = chatPillLabel(
    { streaming, pending, error, unread },
    !content && messages.length === 0 ? "Ghi chú chưa có nội dung để hỏi" : "Hỏi về cuộc họp này",
  );
  const pillDisabled = !content && messages.length === 0 && !pending;

  const peekHold = () =>
    text.trim() !== "" || attachments.images.length > 0 || maximised || confirming || document.activeElement === input.current;

  if (openness === "closed") {
    return (
      <div className="note-chat" ref={root}>
        <ChatPill
          label={pillLabel}
          pending={pending}
          error={error}
          unread={unread}
          disabled={pillDisabled}
          handlers={pillHandlers(!pillDisabled)}
        />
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
      {...cardHandlers(peekHold)}
    >
      <section className="note-chat-card" aria-label="Hỏi đáp cuộc họp" ref={card} tabIndex={-1}>
        <ChatCardHead
          title="Hỏi đáp cuộc họp"
          clear={{
            label: "Xóa lịch sử chat",
            title: pending ? "Chờ AI trả lời xong để xóa lịch sử" : "Xóa lịch sử chat",
            disabled: !canClear,
            onClick: () => setConfirming(true),
          }}
          closeLabel="Thu nhỏ khung chat"
          onClose={close}
        >
          <button
            type="button"
            aria-label={maximised ? "Khôi phục kích thước chat" : "Phóng to chat"}
            title={maximised ? "Khôi phục kích thước chat" : "Phóng to chat"}
            onClick={() => setMaximised((m) => !m)}
          >
            {maximised ? <Minimize2 size={15} /> : <Maximize2 size={15} />}
          </button>
        </ChatCardHead>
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
              <QuestionBubble images={status.images.map((i) => i.thumb)} text={status.question} />
              <AnswerUnderWay answer={status.answer?.answer} streaming={streaming} reading="Đang đọc nội dung và trả lời…" />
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
        <QuestionForm
          attachments={attachments}
          disabled={inputDisabled}
          sendDisabled={inputDisabled || (!text.trim() && attachments.images.length === 0)}
          onSend={send}
        >
          <textarea
            ref={input}
            rows={1}
            aria-label="Câu hỏi về cuộc họp"
            placeholder={attachments.images.length > 0 ? "Hỏi về ảnh này…" : "Hỏi bất cứ điều gì, hoặc dán ảnh chụp màn hình…"}
            disabled={inputDisabled}
            {...questionBox(text, setText, attachments, send)}
          />
        </QuestionForm>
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
    return <QuestionBubble quote={typeof message.quote === "string" ? message.quote : undefined} images={message.images} text={message.content} />;
  }
  return (
    <AnswerBubble message={message} segments={segments} onPick={onPick}>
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
    </AnswerBubble>
  );
}

export default NoteChatPanel;
