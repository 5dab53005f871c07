// What the note chat and the live question island share: a pill that peeks open under a resting mouse
// and opens on a click, a card that takes the focus when it opens, steps aside while the answer it sent
// for is awaited and comes back as soon as that answer starts, fails or ends, a dot on the pill for an
// answer that came while the card was closed, and a message list that follows the newest line.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type PointerEvent } from "react";

export type Openness = "closed" | "peek" | "open";

const PEEK_OPEN_MS = 140;
const PEEK_CLOSE_MS = 380;

export interface ChatCardOptions {
  pending: boolean;
  streaming: boolean;
  messageCount: number;
  /** Done on every close besides closing; keep it stable. */
  onClose?: () => void;
}

export function useChatCard<Input extends HTMLInputElement | HTMLTextAreaElement>({
  pending,
  streaming,
  messageCount,
  onClose,
}: ChatCardOptions) {
  const [openness, setOpennessState] = useState<Openness>("closed");
  // Read by the effects of the same commit, before the state is.
  const opennessNow = useRef<Openness>("closed");
  const setOpenness = useCallback((next: Openness) => {
    opennessNow.current = next;
    setOpennessState(next);
  }, []);
  const [unread, setUnread] = useState(false);
  const input = useRef<Input>(null);
  const card = useRef<HTMLElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const awaiting = useRef(false);
  const focusWanted = useRef(false);

  const stopTimer = useCallback(() => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = null;
  }, []);
  useEffect(() => stopTimer, [stopTimer]);

  const openFocused = useCallback(() => {
    stopTimer();
    setOpenness("open");
    setUnread(false);
    focusWanted.current = true;
  }, [setOpenness, stopTimer]);
  const close = useCallback(() => {
    stopTimer();
    setOpenness("closed");
    onClose?.();
  }, [setOpenness, stopTimer, onClose]);

  useEffect(() => {
    if (openness === "closed" || !focusWanted.current) return;
    focusWanted.current = false;
    // While a question runs the box is disabled: the card takes the focus instead.
    if (input.current && !input.current.disabled) input.current.focus();
    else card.current?.focus();
  });

  useEffect(() => {
    if (!awaiting.current) return;
    if (streaming || !pending) {
      awaiting.current = false;
      openFocused();
    }
  }, [streaming, pending, openFocused]);

  const seen = useRef(messageCount);
  useEffect(() => {
    if (messageCount > seen.current && opennessNow.current === "closed") setUnread(true);
    seen.current = messageCount;
  }, [messageCount]);

  useLayoutEffect(() => {
    const el = list.current;
    if (el && stick.current) el.scrollTop = el.scrollHeight;
  });

  return {
    openness,
    opennessNow,
    setOpenness,
    unread,
    input,
    card,
    list,
    stick,
    stopTimer,
    openFocused,
    close,
    /** Closes the card until the answer just asked for starts, fails or ends. */
    awaitAnswer() {
      awaiting.current = true;
      close();
    },
    /** The pill's handlers: a click opens, a resting mouse peeks when it may. */
    pillHandlers(canPeek: boolean) {
      return {
        onClick: openFocused,
        onPointerEnter(event: PointerEvent) {
          if (event.pointerType !== "mouse" || !canPeek) return;
          stopTimer();
          timer.current = setTimeout(() => setOpenness("peek"), PEEK_OPEN_MS);
        },
        onPointerLeave: stopTimer,
      };
    },
    /** The card's handlers: a press keeps a peek open; the mouse leaving closes it unless `held()`. */
    cardHandlers(held: () => boolean) {
      return {
        onPointerDown: () => openness === "peek" && setOpenness("open"),
        onPointerEnter: stopTimer,
        onPointerLeave(event: PointerEvent) {
          if (openness !== "peek" || event.pointerType !== "mouse") return;
          stopTimer();
          timer.current = setTimeout(() => {
            if (!held()) close();
          }, PEEK_CLOSE_MS);
        },
      };
    },
  };
}

/** What the pill says: the answer under way, its failure or a new one first, else what the card is for. */
export function chatPillLabel(
  { streaming, pending, error, unread }: { streaming: boolean; pending: boolean; error?: string; unread: boolean },
  idle: string,
) {
  return streaming
    ? "Đang viết câu trả lời…"
    : pending
      ? "Đang đọc transcript…"
      : error
        ? "Chưa trả lời được · mở để thử lại"
        : unread
          ? "Có câu trả lời mới"
          : idle;
}
