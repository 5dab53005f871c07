// SubRip subtitles of a note with timed transcript segments: the spoken text, the Vietnamese
// translation placed on the lines it translates, or both.
import type { Note, TranscriptSegment } from "../lib/note-record";

export type SubtitleMode = "source" | "vi" | "bilingual";

export const SUBTITLE_MODES: ReadonlyArray<{ mode: SubtitleMode; label: string; hint: string; suffix: string }> = [
  { mode: "source", label: "Phụ đề tiếng gốc", hint: "Lời nói như trong bản ghi", suffix: "goc" },
  { mode: "vi", label: "Phụ đề tiếng Việt", hint: "Bản dịch, đúng thời điểm nói", suffix: "tieng-viet" },
  { mode: "bilingual", label: "Phụ đề song ngữ", hint: "Dòng gốc trên, tiếng Việt dưới", suffix: "song-ngu" },
];

const MAX_LINE_CHARS = 84;
const MAX_CUE_SECONDS = 7;
const MIN_CUE_SECONDS = 0.8;

export interface Cue {
  start: number;
  end: number;
  text: string;
}

const wordsOf = (text: string): string[] => text.trim().split(/\s+/).filter((w) => w !== "");

export const offersSubtitles = (note: Note): boolean => (note.transcriptSegments?.length ?? 0) > 0;

export const offersTranslatedSubtitles = (note: Note): boolean =>
  offersSubtitles(note) && (note.translations ?? []).some((t) => (t.text ?? "").trim() !== "");

// Splits text at word boundaries into at most k pieces of similar length.
export function balancedSplit(text: string, k: number): string[] {
  const words = wordsOf(text);
  if (k <= 1 || words.length <= 1) return [words.join(" ")];
  const total = words.join(" ").length;
  const pieces: string[] = [];
  let finished = 0; // sum of (length + 1) over finished pieces
  let current: string[] = [];
  for (const word of words) {
    current.push(word);
    const done = finished + current.join(" ").length;
    if (pieces.length < k - 1 && done + (word.length + 1) / 2 >= (total * (pieces.length + 1)) / k) {
      const piece = current.join(" ");
      pieces.push(piece);
      finished += piece.length + 1;
      current = [];
    }
  }
  if (current.length > 0) pieces.push(current.join(" "));
  return pieces;
}

// The translation of each segment: a paragraph covering several lines is divided among them in
// proportion to the lengths of the lines' own text, by sentences where there are enough.
export function lineTranslations(note: Note): Map<string, string> {
  const segments = new Map((note.transcriptSegments ?? []).map((s) => [s.id, s]));
  const out = new Map<string, string>();
  const append = (id: string, text: string) => {
    if (text === "") return;
    const before = out.get(id);
    out.set(id, before ? `${before} ${text}` : text);
  };
  for (const paragraph of note.translations ?? []) {
    const ids = (paragraph.entryIds ?? []).filter((id) => segments.has(id));
    const text = (paragraph.text ?? "").trim();
    if (ids.length === 0 || text === "") continue;
    if (ids.length === 1) {
      append(ids[0], text);
      continue;
    }
    const weights = ids.map((id) => Math.max(1, (segments.get(id)?.cleanText ?? "").length));
    const totalWeight = weights.reduce((a, b) => a + b, 0);
    let pieces = text.split(/(?<=[.!?。？！…])\s+/).filter((p) => p !== "");
    if (pieces.length < ids.length) pieces = balancedSplit(text, ids.length);
    const totalChars = pieces.reduce((a, p) => a + p.length, 0);
    let weightSoFar = 0;
    let taken = 0;
    let next = 0;
    ids.forEach((id, x) => {
      weightSoFar += weights[x];
      const last = x === ids.length - 1;
      const mine: string[] = [];
      while (next < pieces.length && (last || taken + pieces[next].length / 2 <= (totalChars * weightSoFar) / totalWeight)) {
        mine.push(pieces[next]);
        taken += pieces[next].length;
        next++;
      }
      append(id, mine.join(" "));
    });
  }
  return out;
}

export function srtTime(seconds: number): string {
  const ms = Math.max(0, Math.round(seconds * 1000));
  const h = Math.floor(ms / 3_600_000);
  const m = Math.floor(ms / 60_000) % 60;
  const s = Math.floor(ms / 1000) % 60;
  const pad = (n: number, w: number) => String(n).padStart(w, "0");
  return `${pad(h, 2)}:${pad(m, 2)}:${pad(s, 2)},${pad(ms % 1000, 3)}`;
}

function segmentCues(
  seg: TranscriptSegment,
  next: TranscriptSegment | undefined,
  base: number,
  translation: string,
  mode: SubtitleMode,
): Cue[] {
  const s = (seg.cleanText ?? "").trim();
  const t = translation.trim();
  const texts = mode === "source" ? [s] : mode === "vi" ? [t || s] : t !== "" && t !== s ? [s, t] : [s];
  if (texts[0] === "") return [];

  const start = seg.startedAt - base;
  const natural =
    typeof seg.endedAt === "number" && seg.endedAt > seg.startedAt
      ? seg.endedAt
      : seg.startedAt + Math.max(1.5, 0.4 * wordsOf(s).length);
  const end = Math.max(start + MIN_CUE_SECONDS, Math.min(natural, next ? next.startedAt : Infinity) - base);

  const longest = Math.max(...texts.map((x) => x.length));
  const k = Math.max(1, Math.ceil(longest / MAX_LINE_CHARS), Math.ceil((end - start) / MAX_CUE_SECONDS));
  const split = texts.map((x) => balancedSplit(x, k));
  const count = Math.min(...split.map((p) => p.length));
  const pieces = split.map((p) => (p.length > count ? [...p.slice(0, count - 1), p.slice(count - 1).join(" ")] : p));

  const weights = pieces[0].map((p) => Math.max(1, p.length));
  const total = weights.reduce((a, b) => a + b, 0);
  const cues: Cue[] = [];
  let at = start;
  for (let r = 0; r < count; r++) {
    const cueEnd = r === count - 1 ? end : at + ((end - start) * weights[r]) / total;
    cues.push({ start: at, end: cueEnd, text: pieces.map((p) => p[r]).join("\n") });
    at = cueEnd;
  }
  return cues;
}

export function subtitleCues(note: Note, mode: SubtitleMode): Cue[] {
  const segments = [...(note.transcriptSegments ?? [])].sort((a, b) => a.startedAt - b.startedAt);
  if (segments.length === 0) return [];
  const created = Date.parse(note.createdAt);
  const base = Number.isNaN(created) ? segments[0].startedAt : Math.min(created / 1000, segments[0].startedAt);
  const translations = mode === "source" ? new Map<string, string>() : lineTranslations(note);
  return segments.flatMap((seg, i) => segmentCues(seg, segments[i + 1], base, translations.get(seg.id) ?? "", mode));
}

export function subtitles(note: Note, mode: SubtitleMode): string {
  return subtitleCues(note, mode)
    .map((c, i) => `${i + 1}\n${srtTime(c.start)} --> ${srtTime(c.end)}\n${c.text}\n`)
    .join("\n");
}

export function subtitleFileName(title: string, mode: SubtitleMode): string {
  const cleaned = Array.from(
    title
      .replace(/[\\/:*?"<>|]+/g, " ")
      .replace(/\s+/g, " ")
      .trim(),
  )
    .slice(0, 80)
    .join("");
  const suffix = SUBTITLE_MODES.find((m) => m.mode === mode)?.suffix ?? mode;
  return `${cleaned || "Quorvane"} - ${suffix}.srt`;
}
