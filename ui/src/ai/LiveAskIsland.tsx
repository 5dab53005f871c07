// The question island of a running meeting: a pill over the stage that opens into a card for asking
// the AI about the conversation, and a bar over a selection of the transcript or summary that asks
// about the selected passage.
import { X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import type { ChatMessage } from "../lib/note-record";
import { isMac } from "../lib/platform";
import { segmentFromEntry } from "../notes";
import { IMAGE_QUESTION, LIVE_PRESETS, type LiveEntry } from "./chat-history";
import type { LiveChatModel, LiveRequest } from "./chat-models";
import { AnswerBubble, AnswerUnderWay, ChatCardHead, ChatPill, QuestionBubble, questionBox, QuestionForm } from "./ChatParts";
import { useImageAttachments } from "./images";
import { quoteFromSelection, type SelectionQuote } from "./quote";
import { chatPillLabel, useChatCard } from "./use-chat-card";
import "./chat.css";
import "./island.css";

export interface LiveAskIslandProps {
  chat: Pick<LiveChatModel, "messages" | "status" | "ask" | "reset" | "dismissError">;
  entries: readonly LiveEntry[];
  transcript: RefObject<HTMLElement | null>;
  summary?: RefObject<HTMLElement | null>;
  onHold?: (held: boolean) => void;
}

const STICK_PX = 60;
const FLASH_MS = 1800;
const BAR_HALF = 170;

export function LiveAskIsland({ chat, entries, transcript, summary, onHold }: LiveAskIslandProps) {
  const { messages, status } = chat;
  const pending = status.pending;
  const streaming = pending && !!status.answer?.answer;
  const error = !pending ? status.error : "";
  const hasEntries = entries.length > 0;

  const { openness, opennessNow, unread, input, card, list, stick, openFocused, close, awaitAnswer, pillHandlers, cardHandlers } =
    useChatCard<HTMLInputElement>({ pending, streaming, messageCount: messages.length });
  const [selection, setSelection] = useState<SelectionQuote | null>(null);
  const [quote, setQuote] = useState<{ text: string; ids: string[] } | null>(null);
  const [text, setText] = useState("");
  const attachments = useImageAttachments();
  const anchor = useRef<HTMLSpanElement>(null);
  const [stage, setStage] = useState<HTMLElement | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => setStage(anchor.current?.closest<HTMLElement>(".main-stage") ?? null), []);

  // Selections of the transcript or summary, read after each pointer or key release and on scrolling.
  const readSelection = useCallback(() => {
    setSelection(quoteFromSelection([transcript.current, summary?.current]));
  }, [transcript, summary]);
  useEffect(() => {
    const scroll = () => setSelection((s) => (s ? quoteFromSelection([transcript.current, summary?.current]) : s));
    document.addEventListener("pointerup", readSelection);
    document.addEventListener("keyup", readSelection);
    document.addEventListener("scroll", scroll, true);
    return () => {
      document.removeEventListener("pointerup", readSelection);
      document.removeEventListener("keyup", readSelection);
      document.removeEventListener("scroll", scroll, true);
    };
  }, [readSelection, transcript, summary]);

  const held = !!selection || !!quote;
  useEffect(() => onHold?.(held), [held, onHold]);
  const holdRef = useRef(onHold);
  holdRef.current = onHold;
  useEffect(() => () => holdRef.current?.(false), []);

  const takeSelection = useCallback(() => {
    if (!selection) return;
    setQuote({ text: selection.text, ids: selection.ids });
    setSelection(null);
    window.getSelection()?.removeAllRanges();
  }, [selection]);

  // Ctrl-J (Cmd-J on a Mac) and Escape.
  useEffect(() => {
    const key = (event: KeyboardEvent) => {
      const mod = isMac() ? event.metaKey : event.ctrlKey;
      if (mod && !event.shiftKey && !event.altKey && event.key.toLowerCase() === "j") {
        event.preventDefault();
        if (selection) {
          takeSelection();
          openFocused();
        } else if (opennessNow.current !== "closed") close();
        else openFocused();
        return;
      }
      if (event.key === "Escape") {
        if (selection) {
          setSelection(null);
          window.getSelection()?.removeAllRanges();
        } else if (opennessNow.current !== "closed") close();
      }
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, [selection, takeSelection, openFocused, close, opennessNow]);

  useEffect(() => {
    if (openness === "closed") return;
    const down = (event: PointerEvent) => {
      const target = event.target as Node;
      if (root.current?.contains(target) || bar.current?.contains(target)) return;
      close();
    };
    document.addEventListener("pointerdown", down);
    return () => document.removeEventListener("pointerdown", down);
  }, [openness, close]);

  const ask = (request: LiveRequest) => {
    if (pending || !request.question.trim()) return;
    stick.current = true;
    awaitAnswer();
    chat.ask(request);
  };
  const send = () => {
    const typed = text.trim();
    const images = attachments.images;
    if (!typed && images.length === 0) return;
    const request: LiveRequest = typed ? { question: typed } : { question: IMAGE_QUESTION, label: "Ảnh này nói gì?" };
    if (quote) Object.assign(request, { quote: quote.text, focusIds: quote.ids });
    if (images.length > 0) request.images = images;
    if (pending) return;
    ask(request);
    setText("");
    setQuote(null);
    attachments.clear();
  };

  const flash = (id: string) => {
    close();
    const el = [...(transcript.current?.querySelectorAll<HTMLElement>("[data-entry-id]") ?? [])].find((e) => e.dataset.entryId === id);
    if (!el) return;
    el.scrollIntoView?.({ block: "center", behavior: "smooth" });
    el.classList.add("evidence-flash");
    setTimeout(() => el.classList.remove("evidence-flash"), FLASH_MS);
  };

  const segments = useMemo(() => entries.map(segmentFromEntry), [entries]);
  const canAsk = !pending && hasEntries;
  const pillLabel = chatPillLabel({ streaming, pending, error, unread }, hasEntries ? "Hỏi AI về cuộc họp" : "Hỏi AI khi có lời nói");
  const pillDisabled = !hasEntries && messages.length === 0 && !pending;
  const peekHold = () => text.trim() !== "" || !!quote || attachments.images.length > 0 || document.activeElement === input.current;
  const last: ChatMessage | undefined = messages[messages.length - 1];
  const followUps =
    !error && !pending && !quote && last?.role === "assistant" && Array.isArray(last.followUps) ? last.followUps.filter((f) => typeof f === "string" && f.trim()) : [];

  const selectionBar = selection && !pending && (
    <div
      ref={bar}
      className="ask-selection-bar"
      role="toolbar"
      aria-label="Hỏi AI về đoạn đã chọn"
      style={barPlace(selection)}
      onPointerDown={(event) => event.preventDefault()}
    >
      <span className="ask-selection-title">Hỏi AI về đoạn đã chọn</span>
      <button
        type="button"
        onClick={() => {
          takeSelection();
          openFocused();
        }}
      >
        Hỏi
      </button>
      {LIVE_PRESETS.map((p) => (
        <button
          key={p.id}
          type="button"
          onClick={() => {
            const chosen = selection;
            setSelection(null);
            window.getSelection()?.removeAllRanges();
            ask({ question: p.question, label: p.label, quote: chosen.text, focusIds: chosen.ids });
          }}
        >
          {p.label}
        </button>
      ))}
    </div>
  );

  const island = (
    <div
      ref={root}
      className={`live-ask-island ${openness}`}
      {...cardHandlers(peekHold)}
    >
      {openness === "closed" ? (
        <ChatPill
          label={pillLabel}
          title={`Hỏi AI (${isMac() ? "⌘" : "Ctrl+"}J) · hoặc bôi đen một đoạn transcript hay tóm tắt`}
          pending={pending}
          error={error}
          unread={unread}
          disabled={pillDisabled}
          handlers={pillHandlers(!pending && (hasEntries || messages.length > 0))}
        />
      ) : (
        <section className="note-chat-card live-ask-card" aria-label="Hỏi đáp trực tiếp" ref={card} tabIndex={-1}>
          <ChatCardHead
            title="Hỏi đáp trực tiếp"
            clear={{ label: "Xóa hội thoại", title: "Xóa hội thoại", disabled: pending || (messages.length === 0 && !error), onClick: chat.reset }}
            closeLabel="Thu nhỏ (Esc)"
            onClose={close}
          />
          <div
            className="note-chat-messages"
            ref={list}
            role="log"
            aria-live="polite"
            onScroll={(event) => {
              const el = event.currentTarget;
              stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < STICK_PX;
            }}
          >
            {messages.length === 0 && !pending && !error && !quote && (
              <p className="live-ask-hint">
                Bôi đen một đoạn transcript hoặc tóm tắt để <b>Hỏi</b>, <b>Giải thích</b>, <b>Dịch</b> hoặc <b>Gợi ý trả lời</b>, hoặc gõ câu
                hỏi bên dưới. Dán ảnh chụp màn hình (slide, tài liệu) để hỏi về ảnh.
              </p>
            )}
            {messages.map((m, i) =>
              m.role === "user" ? (
                <QuestionBubble key={m.id ?? i} quote={m.quote} images={m.images} text={m.content} />
              ) : (
                <AnswerBubble key={m.id ?? i} message={m} segments={segments} onPick={flash} />
              ),
            )}
            {pending && status.request && (
              <>
                <QuestionBubble
                  quote={status.request.quote?.trim()}
                  images={status.request.images?.map((i) => i.thumb)}
                  text={status.request.label || status.request.question}
                />
                <AnswerUnderWay answer={status.answer?.answer} streaming={streaming} reading="Đang đọc transcript và trả lời…" />
              </>
            )}
            {error && (
              <div className="chat-error" role="alert">
                <p className="chat-error-text">{error}</p>
                <button type="button" onClick={() => status.request && ask(status.request)}>
                  Thử lại
                </button>
                <button type="button" onClick={chat.dismissError}>
                  Bỏ qua
                </button>
              </div>
            )}
          </div>
          {followUps.length > 0 && (
            <div className="chat-suggestions">
              {followUps.map((q, i) => (
                <button key={i} type="button" disabled={!canAsk} onClick={() => ask({ question: q })}>
                  {q}
                </button>
              ))}
            </div>
          )}
          <QuestionForm
            attachments={attachments}
            disabled={!canAsk}
            sendDisabled={!canAsk}
            onSend={send}
            above={
              quote && (
                <div className="live-ask-quote">
                  <span>“{quote.text}”</span>
                  <button type="button" aria-label="Bỏ đoạn trích" title="Bỏ đoạn trích" onClick={() => setQuote(null)}>
                    <X size={12} />
                  </button>
                </div>
              )
            }
          >
            <input
              ref={input}
              type="text"
              aria-label="Câu hỏi"
              disabled={!canAsk}
              placeholder={
                quote
                  ? "Hỏi về đoạn này…"
                  : attachments.images.length > 0
                    ? "Hỏi về ảnh này…"
                    : hasEntries
                      ? "Hỏi, hoặc dán ảnh chụp màn hình…"
                      : "Chờ có lời nói để hỏi…"
              }
              {...questionBox(text, setText, attachments, send)}
            />
          </QuestionForm>
        </section>
      )}
    </div>
  );

  return (
    <>
      <span ref={anchor} hidden />
      {stage ? createPortal(island, stage) : island}
      {selectionBar && createPortal(selectionBar, document.body)}
    </>
  );
}

// Above the selection, or below it near the top of the window; centred, kept clear of the edges.
function barPlace(selection: SelectionQuote) {
  const width = typeof window === "undefined" ? 1024 : window.innerWidth;
  const centre = selection.rect.left + selection.rect.width / 2;
  const left = Math.min(Math.max(centre, BAR_HALF), Math.max(BAR_HALF, width - BAR_HALF));
  return selection.rect.top < 64
    ? { left, top: selection.rect.bottom + 8, transform: "translateX(-50%)" }
    : { left, top: selection.rect.top - 8, transform: "translate(-50%, -100%)" };
}

export default LiveAskIsland;
