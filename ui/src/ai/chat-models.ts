// The two chat states of the application model: one chat per note, whose history is stored with the
// note, and the single live chat of a running meeting, whose history lasts until it is reset. Both are
// plain stores (subscribe + snapshot) so the application model can hold them in React state.
import type { ChatMessage, Note, TranscriptSegment } from "../lib/note-record";
import { summaryAsPlainText } from "../notes";
import type { ChatAnswer } from "../shell/records";
import { historyFor, liveWindow, NOT_IN_APP, NOTE_CHANGED, type LiveEntry } from "./chat-history";
import type { ImageAttachment } from "./images";

export type AskNote = (request: unknown, onProgress?: (answer: ChatAnswer) => void) => Promise<ChatAnswer>;

export interface ChatStatus {
  pending: boolean;
  question: string;
  images: ImageAttachment[];
  answer: ChatAnswer | null;
  error: string;
}

export interface LiveRequest {
  question: string;
  label?: string;
  quote?: string;
  images?: ImageAttachment[];
  focusIds?: string[];
}

export interface LiveChatStatus {
  pending: boolean;
  request: LiveRequest | null;
  answer: ChatAnswer | null;
  error: string;
}

interface Store<T> {
  get(): T;
  subscribe(listener: () => void): () => void;
}

function store<T>(initial: T) {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next: T) {
      value = next;
      for (const l of [...listeners]) l();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface ChatDeps {
  askNote: AskNote;
  desktop: boolean;
  now(): Date;
  newId(): string;
}

// The question as the history keeps it and its answer, stamped with the same time.
function exchange(
  deps: Pick<ChatDeps, "now" | "newId">,
  question: string,
  answer: ChatAnswer,
  images: readonly ImageAttachment[],
  quote = "",
): [ChatMessage, ChatMessage] {
  const at = deps.now().toISOString();
  const user: ChatMessage = { id: deps.newId(), role: "user", content: question, createdAt: at };
  if (quote !== "") user.quote = quote;
  if (images.length > 0) user.images = images.map((i) => i.thumb);
  const assistant: ChatMessage = {
    id: deps.newId(),
    role: "assistant",
    content: answer.answer,
    createdAt: at,
    evidenceIds: answer.evidenceIds,
    followUps: answer.followUps,
    incomplete: answer.incomplete,
  };
  return [user, assistant];
}

// ---- note chat ----------------------------------------------------------------------------------------

export interface NoteChatDeps extends ChatDeps {
  notes(): Note[];
  /** Replaces the note's messages and stores the notes. */
  setMessages(noteId: string, messages: ChatMessage[]): void;
}

export interface NoteChat extends Store<Record<string, ChatStatus>> {
  ask(noteId: string, question: string, images?: ImageAttachment[]): void;
  clear(noteId: string): void;
}

/** The page's view of the note chat: the statuses and the two actions. */
export interface NoteChatModel {
  statuses: Record<string, ChatStatus>;
  ask(noteId: string, question: string, images?: ImageAttachment[]): void;
  clear(noteId: string): void;
}

export function noteChatRequest(note: Note, question: string, images: ImageAttachment[]) {
  const segments: TranscriptSegment[] = Array.isArray(note.transcriptSegments) ? note.transcriptSegments : [];
  const request: Record<string, unknown> = {
    title: typeof note.title === "string" ? note.title : "",
    summary: summaryAsPlainText(note),
    transcript: segments.length > 0 ? "" : typeof note.transcript === "string" ? note.transcript : "",
    segments,
    history: historyFor(note.chatMessages),
    question: question.trim(),
  };
  if (images.length > 0) request.images = images.map((i) => i.url);
  return request;
}

export function createNoteChat(deps: NoteChatDeps): NoteChat {
  const statuses = store<Record<string, ChatStatus>>({});
  // The question running for each note; answers of any other are dropped.
  const running = new Map<string, object>();
  const put = (noteId: string, status: ChatStatus | null) => {
    const next = { ...statuses.get() };
    if (status) next[noteId] = status;
    else delete next[noteId];
    statuses.set(next);
  };
  const find = (id: string) => deps.notes().find((n) => n.id === id);

  async function ask(noteId: string, question: string, images: ImageAttachment[] = []) {
    const note = find(noteId);
    const asked = question.trim();
    if (!note || note.saving || asked === "" || running.has(noteId)) return;
    const token = {};
    running.set(noteId, token);
    const base: ChatStatus = { pending: true, question: asked, images, answer: null, error: "" };
    put(noteId, base);
    const mine = () => running.get(noteId) === token;
    try {
      if (!deps.desktop) throw new Error(NOT_IN_APP);
      const before = { summary: note.summary, transcript: note.transcript, segments: note.transcriptSegments };
      const answer = await deps.askNote(noteChatRequest(note, asked, images), (partial) => {
        if (mine()) put(noteId, { ...base, answer: partial });
      });
      if (!mine()) return;
      const now = find(noteId);
      if (now) {
        if (now.summary !== before.summary || now.transcript !== before.transcript || now.transcriptSegments !== before.segments)
          throw new Error(NOTE_CHANGED);
        deps.setMessages(noteId, [...(Array.isArray(now.chatMessages) ? now.chatMessages : []), ...exchange(deps, asked, answer, images)]);
      }
      running.delete(noteId);
      put(noteId, null);
    } catch (error) {
      if (!mine()) return;
      running.delete(noteId);
      put(noteId, { ...base, pending: false, answer: null, error: errorText(error) });
    }
  }

  return {
    get: statuses.get,
    subscribe: statuses.subscribe,
    ask: (noteId, question, images) => void ask(noteId, question, images),
    clear(noteId) {
      if (running.has(noteId)) return;
      const note = find(noteId);
      if (note && Array.isArray(note.chatMessages) && note.chatMessages.length > 0) deps.setMessages(noteId, []);
      put(noteId, null);
    },
  };
}

// ---- live chat ----------------------------------------------------------------------------------------

export interface LiveSource {
  title: string;
  summary: string;
  entries: readonly LiveEntry[];
}

export interface LiveChatSnapshot {
  messages: ChatMessage[];
  status: LiveChatStatus;
}

export interface LiveChat extends Store<LiveChatSnapshot> {
  ask(request: LiveRequest): void;
  reset(): void;
  dismissError(): void;
}

/** The page's view of the live chat. */
export interface LiveChatModel extends LiveChatSnapshot {
  messagesRef: { readonly current: ChatMessage[] };
  ask(request: LiveRequest): void;
  reset(): void;
  dismissError(): void;
}

export const IDLE_LIVE: LiveChatStatus = { pending: false, request: null, answer: null, error: "" };

export function liveChatRequest(source: LiveSource, messages: ChatMessage[], request: LiveRequest) {
  const body: Record<string, unknown> = {
    title: source.title,
    summary: source.summary,
    transcript: "",
    segments: liveWindow(source.entries, request.focusIds ?? []),
    history: historyFor(messages),
    question: request.question.trim(),
  };
  const quote = (request.quote ?? "").trim();
  if (quote !== "") body.quote = quote;
  body.live = true;
  if (request.images && request.images.length > 0) body.images = request.images.map((i) => i.url);
  return body;
}

export function createLiveChat(deps: ChatDeps & { source(): LiveSource }): LiveChat {
  const state = store<LiveChatSnapshot>({ messages: [], status: IDLE_LIVE });
  let generation = 0;
  let running = false;
  const patch = (next: Partial<LiveChatSnapshot>) => state.set({ ...state.get(), ...next });

  async function ask(request: LiveRequest) {
    const question = request.question.trim();
    if (question === "" || running) return;
    const mine = generation;
    running = true;
    patch({ status: { pending: true, request, answer: null, error: "" } });
    const current = () => generation === mine;
    try {
      if (!deps.desktop) throw new Error(NOT_IN_APP);
      const answer = await deps.askNote(liveChatRequest(deps.source(), state.get().messages, request), (partial) => {
        if (current() && running) patch({ status: { pending: true, request, answer: partial, error: "" } });
      });
      if (!current()) return;
      running = false;
      const pair = exchange(deps, request.label || question, answer, request.images ?? [], (request.quote ?? "").trim());
      state.set({ messages: [...state.get().messages, ...pair], status: IDLE_LIVE });
    } catch (error) {
      if (!current()) return;
      running = false;
      patch({ status: { pending: false, request, answer: null, error: errorText(error) } });
    }
  }

  return {
    get: state.get,
    subscribe: state.subscribe,
    ask: (request) => void ask(request),
    reset() {
      generation += 1;
      running = false;
      state.set({ messages: [], status: IDLE_LIVE });
    },
    dismissError() {
      if (!running) patch({ status: IDLE_LIVE });
    },
  };
}
