// The question island of a running meeting: a pill over the stage that opens into a card for asking
// the AI about the conversation, and a bar over a selection of the transcript or summary that asks
// about the selected passage.
import { Minus, Send, Trash2, X } from "lucide-react";
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import type { ChatMessage } from "../lib/note-record";
import { isMac } from "../lib/platform";
import { segmentFromEntry } from "../notes";
import { IMAGE_QUESTION, LIVE_PRESETS, QUESTION_MAX, type LiveEntry } from "./chat-history";
import type { LiveChatModel, LiveRequest } from "./chat-models";
import { AttachButton, ImageStrip, ImageTray } from "./ImageTray";
import { useImageAttachments } from "./images";
import { MarkdownView } from "./markdown";
import { EvidenceList } from "./NoteChatPanel";
import { quoteFromSelection, type SelectionQuote } from "./quote";
import "./chat.css";
import "./island.css";

export interface LiveAskIslandProps {
  chat: Pick<LiveChatModel, "messages" | "status" | "ask" | "reset" | "dismissError">;
  entries: readonly LiveEntry[];
  transcript: RefObject<HTMLElement | null>;
  summary?: RefObject<HTMLElement | null>;
  onHold?: (held: boolean) => void;
}

const PEEK_OPEN_MS = 140;
const PEEK_CLOSE_MS = 380;
const STICK_PX = 60;
const FLASH_MS = 1800;
const BAR_HALF = 170;

type Openness = "closed" | "peek" | "open";

export function LiveAskIsland({ chat, entries, transcript, summary, onHold }: LiveAskIslandProps) {
  const { messages, status } = chat;
  const pending = status.pending;
  const streaming = pending && !!status.answer?.answer;
  const error = !pending ? status.error : "";
  const hasEntries = entries.length > 0;

  const [openness, setOpennessState] = useState<Openness>("closed");
  const opennessNow = useRef<Openness>("closed");
  const setOpenness = useCallback((next: Openness) => {
    opennessNow.current = next;
    setOpennessState(next);
  }, []);
  const [selection, setSelection] = useState<SelectionQuote | null>(null);
  const [quote, setQuote] = useState<{ text: string; ids: string[] } | null>(null);
  const [unread, setUnread] = useState(false);
  const [text, setText] = useState("");
  const attachments = useImageAttachments();
  const anchor = useRef<HTMLSpanElement>(null);
  const [stage, setStage] = useState<HTMLElement | null>(null);
  const root = useRef<HTMLDivElement>(null);
  const bar = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const card = useRef<HTMLElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const awaiting = useRef(false);
  const focusWanted = useRef(false);

  useLayoutEffect(() => setStage(anchor.current?.closest<HTMLElement>(".main-stage") ?? null), []);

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
  }, [setOpenness]);

  useEffect(() => {
    if (openness === "closed" || !focusWanted.current) return;
    focusWanted.current = false;
    if (input.current && !input.current.disabled) input.current.focus();
    else card.current?.focus();
  });

  // The island comes back when the answer it asked for starts, fails or ends.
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
  }, [selection, takeSelection, openFocused, close]);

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

  useLayoutEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });

  const ask = (request: LiveRequest) => {
    if (pending || !request.question.trim()) return;
    stick.current = true;
    awaiting.current = true;
    close();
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
  const pillLabel = streaming
    ? "Đang viết câu trả lời…"
    : pending
      ? "Đang đọc transcript…"
      : error
        ? "Chưa trả lời được · mở để thử lại"
        : unread
          ? "Có câu trả lời mới"
          : hasEntries
            ? "Hỏi AI về cuộc họp"
            : "Hỏi AI khi có lời nói";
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
      onPointerDown={() => openness === "peek" && setOpenness("open")}
      onPointerEnter={stopTimer}
      onPointerLeave={(event) => {
        if (openness !== "peek" || event.pointerType !== "mouse") return;
        stopTimer();
        timer.current = setTimeout(() => {
          if (!peekHold()) close();
        }, PEEK_CLOSE_MS);
      }}
    >
      {openness === "closed" ? (
        <button
          type="button"
          className={`note-chat-pill${pending ? " pending" : ""}${error ? " failed" : ""}`}
          title={`Hỏi AI (${isMac() ? "⌘" : "Ctrl+"}J) · hoặc bôi đen một đoạn transcript hay tóm tắt`}
          disabled={pillDisabled}
          onClick={openFocused}
          onPointerEnter={(event) => {
            if (event.pointerType !== "mouse" || pending || (!hasEntries && messages.length === 0)) return;
            stopTimer();
            timer.current = setTimeout(() => setOpenness("peek"), PEEK_OPEN_MS);
          }}
          onPointerLeave={stopTimer}
        >
          {unread && <span className="note-chat-dot" aria-hidden="true" />}
          {pillLabel}
        </button>
      ) : (
        <section className="note-chat-card live-ask-card" aria-label="Hỏi đáp trực tiếp" ref={card} tabIndex={-1}>
          <header className="note-chat-head">
            <h3>Hỏi đáp trực tiếp</h3>
            <button
              type="button"
              aria-label="Xóa hội thoại"
              title="Xóa hội thoại"
              disabled={pending || (messages.length === 0 && !error)}
              onClick={chat.reset}
            >
              <Trash2 size={15} />
            </button>
            <button type="button" aria-label="Thu nhỏ (Esc)" title="Thu nhỏ (Esc)" onClick={close}>
              <Minus size={15} />
            </button>
          </header>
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
                <div key={m.id ?? i} className="chat-message user">
                  {m.quote && <blockquote className="chat-quote">“{m.quote}”</blockquote>}
                  <ImageStrip images={m.images} />
                  <p>{m.content}</p>
                </div>
              ) : (
                <div key={m.id ?? i} className="chat-message assistant">
                  <MarkdownView markdown={m.content} streaming={m.incomplete === true} />
                  {Array.isArray(m.evidenceIds) && <EvidenceList ids={m.evidenceIds} segments={segments} onPick={flash} />}
                </div>
              ),
            )}
            {pending && status.request && (
              <>
                <div className="chat-message user">
                  {status.request.quote && <blockquote className="chat-quote">“{status.request.quote.trim()}”</blockquote>}
                  <ImageStrip images={status.request.images?.map((i) => i.thumb)} />
                  <p>{status.request.label || status.request.question}</p>
                </div>
                {status.answer?.answer && (
                  <div className="chat-message assistant streaming">
                    <MarkdownView markdown={status.answer.answer} streaming />
                    <span className="chat-caret" aria-hidden="true" />
                  </div>
                )}
                <p className="chat-progress" role="status">
                  {streaming ? "AI đang viết…" : "Đang đọc transcript và trả lời…"}
                </p>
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
          <form
            className="chat-form"
            onSubmit={(event) => {
              event.preventDefault();
              send();
            }}
            onDragOver={attachments.onDragOver}
            onDrop={attachments.onDrop}
          >
            {quote && (
              <div className="live-ask-quote">
                <span>“{quote.text}”</span>
                <button type="button" aria-label="Bỏ đoạn trích" title="Bỏ đoạn trích" onClick={() => setQuote(null)}>
                  <X size={12} />
                </button>
              </div>
            )}
            <ImageTray attachments={attachments} disabled={!canAsk} />
            <div className="chat-form-row">
              <input
                ref={input}
                type="text"
                aria-label="Câu hỏi"
                maxLength={QUESTION_MAX}
                value={text}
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
                onChange={(event) => setText(event.target.value)}
                onPaste={attachments.onPaste}
                onKeyDown={(event) => {
                  if (event.key === "Enter" && !event.shiftKey && !event.nativeEvent.isComposing) {
                    event.preventDefault();
                    send();
                  }
                }}
              />
              <AttachButton attachments={attachments} disabled={!canAsk} />
              <button type="submit" className="chat-send" aria-label="Gửi câu hỏi" title="Gửi câu hỏi" disabled={!canAsk}>
                <Send size={16} />
              </button>
            </div>
          </form>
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
