// What a chat sends besides the question: the earlier turns, cut to what the service accepts, and
// for the live chat the window of the transcript it reads.
import type { ChatMessage, Note, TranscriptSegment } from "../lib/note-record";
import { segmentFromEntry } from "../notes";

/** A finished line of the live transcript, as the recording session keeps it. */
export type LiveEntry = Parameters<typeof segmentFromEntry>[0];

export const MAX_IMAGES = 3;
export const QUESTION_MAX = 4000;
export const QUOTE_MAX = 2000;
const HISTORY_MESSAGES = 10;
const HISTORY_CHARS = 20_000;
const WINDOW_MAX = 80;
const WINDOW_MIN = 20;
const WINDOW_SPAN_MS = 5 * 60_000;
const FOCUS_AROUND = 4;

export const NOT_IN_APP = "Hãy mở ứng dụng Quorvane để hỏi đáp với AI.";
export const NOTE_CHANGED = "Nội dung ghi chú đã thay đổi. Hãy gửi lại câu hỏi để dùng nội dung mới.";
export const IMAGE_QUESTION = "Ảnh này nói gì? Giải thích ngắn gọn và nối với nội dung cuộc họp nếu liên quan.";
export const CONTINUE_QUESTION =
  "Tiếp tục câu trả lời vừa bị ngắt, hoàn thành phần còn lại của yêu cầu trước đó. Không lặp lại những nội dung đã trả lời.";

export const LIVE_PRESETS: ReadonlyArray<{ id: string; label: string; question: string }> = [
  {
    id: "explain",
    label: "Giải thích",
    question: "Giải thích đoạn trích này: ý người nói, thuật ngữ hoặc khái niệm khó, và vì sao nó quan trọng trong nội dung đang nói.",
  },
  {
    id: "translate",
    label: "Dịch",
    question:
      "Dịch đoạn trích sang tiếng Việt tự nhiên. Nếu đoạn trích đã là tiếng Việt, dịch sang tiếng Anh. Chỉ trả về bản dịch, thêm một dòng ghi chú nếu có thuật ngữ cần lưu ý.",
  },
  {
    id: "reply",
    label: "Gợi ý trả lời",
    question:
      "Gợi ý 2–3 cách tôi có thể trả lời hoặc phản hồi đoạn này ngay trong cuộc họp. Mỗi gợi ý một câu ngắn, nói thành lời được, kèm nhãn ngắn về sắc thái (đồng ý, hỏi lại, phản biện…).",
  },
];

export interface ChatTurn {
  role: "user" | "assistant";
  content: string;
}

// Messages from other devices or versions may carry anything: only well-formed turns are sent.
const usable = (m: unknown): m is ChatMessage => {
  const r = m as Partial<ChatMessage> | null;
  return !!r && typeof r === "object" && (r.role === "user" || r.role === "assistant") && typeof r.content === "string";
};

export const chatMessagesOf = (note: Pick<Note, "chatMessages"> | undefined): ChatMessage[] =>
  Array.isArray(note?.chatMessages) ? note.chatMessages.filter(usable) : [];

function turnContent(m: ChatMessage): string {
  const images = Array.isArray(m.images) ? m.images.length : 0;
  const head = images > 0 ? `[Kèm ${images} ảnh chụp màn hình]\n` : "";
  const quote = typeof m.quote === "string" && m.quote !== "" ? `Đoạn trích: "${m.quote}"\n` : "";
  return head + quote + m.content;
}

/** The earlier turns of a request: the newest ten at most, within 20,000 characters, starting with a question. */
export function historyFor(messages: readonly unknown[] | undefined): ChatTurn[] {
  const valid = (messages ?? []).filter(usable);
  const taken: ChatTurn[] = [];
  let total = 0;
  for (const m of valid.slice(-HISTORY_MESSAGES).reverse()) {
    const content = turnContent(m);
    if (total + content.length > HISTORY_CHARS) break;
    total += content.length;
    taken.unshift({ role: m.role, content });
  }
  if (taken[0]?.role === "assistant") taken.shift();
  return taken;
}

const entryTime = (e: LiveEntry): number => {
  const t = Date.parse(e.timestamp);
  return Number.isNaN(t) ? e.startedAt * 1000 : t;
};

/** The part of the live transcript a live question reads: the recent entries and those around the quote. */
export function liveWindow(entries: readonly LiveEntry[], focusIds: readonly string[] = []): TranscriptSegment[] {
  const keep = new Set<number>();
  const last = entries.length - 1;
  if (last >= 0) {
    const newest = entryTime(entries[last]);
    for (let back = 0; back < WINDOW_MAX && back <= last; back++) {
      const e = entries[last - back];
      if (back >= WINDOW_MIN && newest - entryTime(e) > WINDOW_SPAN_MS) break;
      keep.add(last - back);
    }
  }
  const focused = new Set(focusIds);
  entries.forEach((e, i) => {
    if (!focused.has(e.id)) return;
    for (let j = Math.max(0, i - FOCUS_AROUND); j <= Math.min(last, i + FOCUS_AROUND); j++) keep.add(j);
  });
  return [...keep].sort((a, b) => a - b).map((i) => segmentFromEntry(entries[i]));
}

/** Whether a note has anything to ask about. */
export function noteHasContent(note: Note): boolean {
  const blank = (s: unknown) => typeof s !== "string" || s.trim() === "";
  if (!blank(note.summary) || !blank(note.transcript)) return true;
  return Array.isArray(note.transcriptSegments) && note.transcriptSegments.some((s) => !blank(s?.cleanText));
}
