// What the documents panel, the summary editor and the exports share about AI documents: the kinds
// and lengths offered, the labels and titles they are shown and exported under, and the transcript
// of a note in the form the writer reads it, with the digest that may be sent along.
import type { Note, NoteDocument } from "../../lib/note-record";

export type DocumentLength = "short" | "medium" | "long";

export const DOCUMENT_KINDS: ReadonlyArray<{ kind: string; label: string; hint: string }> = [
  { kind: "workshop", label: "Tóm tắt workshop", hint: "Hội thảo, buổi chia sẻ: ý lớn, ví dụ, cách áp dụng" },
  { kind: "lecture", label: "Tóm tắt buổi học", hint: "Kiến thức, khái niệm, câu hỏi ôn tập" },
  { kind: "meeting", label: "Biên bản họp", hint: "Thảo luận, quyết định, việc cần làm" },
  { kind: "article", label: "Bài viết chia sẻ", hint: "Blog, newsletter: đủ hay để chia sẻ lại" },
  { kind: "post", label: "Bài đăng MXH", hint: "LinkedIn, Facebook: ngắn, có hook" },
  { kind: "custom", label: "Theo yêu cầu", hint: "Bạn mô tả, AI viết" },
];

export const DOCUMENT_LENGTHS: ReadonlyArray<{ length: DocumentLength; label: string }> = [
  { length: "short", label: "Ngắn" },
  { length: "medium", label: "Vừa" },
  { length: "long", label: "Chi tiết" },
];

/** The instruction of "Viết tiếp" on a document the writer left unfinished. */
export const CONTINUE_INSTRUCTION = "Viết tiếp và hoàn thiện phần còn thiếu ở cuối, giữ nguyên phần đã có.";

export function kindLabel(kind: unknown): string {
  return DOCUMENT_KINDS.find((k) => k.kind === kind)?.label ?? "Tài liệu";
}

const text = (value: unknown): string => (typeof value === "string" ? value : "");

/** The title a document is exported under: its first "# " heading, else the note's title, else its kind. */
export function documentTitle(document: Pick<NoteDocument, "kind" | "markdown">, note: Pick<Note, "title">): string {
  for (const line of text(document.markdown).split(/\r\n|\r|\n/)) {
    const heading = /^#\s(.*)$/.exec(line);
    if (!heading) continue;
    const title = heading[1].replaceAll("**", "").trim();
    if (title !== "") return title;
    break;
  }
  return text(note.title).trim() || kindLabel(document.kind);
}

const pad2 = (n: number) => String(n).padStart(2, "0");

// A segment's time in ms: its start in seconds, else its ISO timestamp; NaN when neither reads.
function segmentMs(segment: { timestamp?: unknown; startedAt?: unknown }): number {
  if (typeof segment.startedAt === "number" && Number.isFinite(segment.startedAt)) return segment.startedAt * 1000;
  return typeof segment.timestamp === "string" ? Date.parse(segment.timestamp) : NaN;
}

function elapsed(ms: number): string {
  const total = Number.isFinite(ms) && ms > 0 ? Math.floor(ms / 1000) : 0;
  return `${Math.floor(total / 3600)}:${pad2(Math.floor(total / 60) % 60)}:${pad2(total % 60)}`;
}

/**
 * The note's transcript as the writer reads it: one line per segment with text, "[h:mm:ss] " from
 * the first segment and the speaker; without segments, the plain transcript's non-blank lines.
 */
export function transcriptLines(note: Pick<Note, "transcript" | "transcriptSegments">): string[] {
  const segments = Array.isArray(note.transcriptSegments) ? note.transcriptSegments.filter((s) => s && typeof s === "object") : [];
  if (segments.length === 0) {
    return text(note.transcript)
      .split(/\r\n|\r|\n/)
      .map((line) => line.trim())
      .filter((line) => line !== "");
  }
  const start = segmentMs(segments[0]);
  const lines: string[] = [];
  for (const segment of segments) {
    const clean = text(segment.cleanText).trim();
    if (clean === "") continue;
    const speaker = text(segment.speaker).trim();
    lines.push(`[${elapsed(segmentMs(segment) - start)}] ${speaker ? `${speaker}: ` : ""}${clean}`);
  }
  return lines;
}

/** The length, in UTF-16 units, a digest records of the lines it was made from. */
export const linesSize = (lines: readonly string[]): number => lines.join("\n").length;

/**
 * The note's digest parts when they were made from these very lines, else none: the writer reuses
 * whatever digest it gets, so a stale one would write from notes of an older transcript.
 */
export function reusableDigest(note: Pick<Note, "digest">, lines: readonly string[]): string[] {
  const digest = note.digest;
  if (!digest || typeof digest !== "object" || digest.size !== linesSize(lines)) return [];
  const parts = digest.parts;
  if (!Array.isArray(parts) || !parts.every((p) => typeof p === "string")) return [];
  return parts as string[];
}

/** Minutes a reader needs for the lines, rounded; 0 hides the estimate. */
export const readingMinutes = (lines: readonly string[]): number => Math.round(linesSize(lines) / 900);
