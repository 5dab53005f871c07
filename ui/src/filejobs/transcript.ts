// The finished job's tokens as transcript lines and paragraph translations, and the plain transcript
// kept in the note. A five-hour file has over a hundred thousand tokens: each token costs a constant
// amount of work (a line's words and its sentence end are tracked as it grows, never re-read).
import type { TranscriptSegment } from "../lib/note-record";

export interface FileParagraph {
  entryIds: string[];
  translatedText: string;
}

export interface FileTranscript {
  segments: TranscriptSegment[];
  translations: FileParagraph[];
}

const LINE_GAP_MS = 1500;
const SENTENCE_WORDS = 40;
// A sentence end, optionally one closing mark, at the end of the text without its trailing space.
const SENTENCE_END = /[.!?。？！…]["”’)]?$/u;
const STARTS_WITH_SPACE = /^\s/u;
const SPACE_RUN = /\s+/gu;

const time = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

function speakerLabel(value: unknown): string | null {
  if (typeof value === "string") return value.trim() === "" ? null : value;
  if (typeof value === "number" && Number.isFinite(value)) return String(value);
  return null;
}

// White space as JavaScript's \s sees it, by UTF-16 code unit.
function isSpace(c: number): boolean {
  if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
  if (c < 0xa0) return false;
  return c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
}

// Words of a piece as it continues the text before it, so a line's word count grows per piece.
function countWords(piece: string, afterWord: boolean): { words: number; endsInWord: boolean } {
  let words = 0;
  let inWord = afterWord;
  for (let i = 0; i < piece.length; i++) {
    if (isSpace(piece.charCodeAt(i))) inWord = false;
    else if (!inWord) {
      inWord = true;
      words += 1;
    }
  }
  return { words, endsInWord: inWord };
}

interface OpenLine {
  pieces: string[];
  start: number;
  end: number;
  speaker: string | null;
  words: number;
  endsInWord: boolean;
  // The line's last few characters, with a run of trailing white space kept as one space: enough
  // to see a sentence end and whether its closing mark follows it directly.
  tail: string;
}

const TAIL = 4;

/** Lines and paragraphs from the job's tokens, timed from `startedAtMs`. */
export function transcriptFromTokens(tokens: unknown, startedAtMs: number): FileTranscript {
  const segments: TranscriptSegment[] = [];
  const translations: FileParagraph[] = [];
  if (!Array.isArray(tokens)) return { segments, translations };
  let line: OpenLine | null = null;
  let pending = "";
  let heard: string[] = [];
  let heardSet = new Set<string>();

  const closeLine = () => {
    if (!line) return;
    const text = line.pieces.join("").trim();
    const { start, end, speaker } = line;
    line = null;
    if (text === "") return;
    const startMs = startedAtMs + start;
    segments.push({
      id: `file-${segments.length + 1}`,
      timestamp: new Date(startMs).toISOString(),
      startedAt: startMs / 1000,
      endedAt: (startedAtMs + end) / 1000,
      audioSource: "file",
      rawText: text,
      cleanText: text,
      speaker: speaker === null ? null : `Người nói ${speaker}`,
      speakerProvisional: false,
    });
  };

  const closeParagraph = () => {
    const text = pending.trim();
    if (text !== "" && heard.length > 0) {
      const last = translations[translations.length - 1];
      if (last && last.entryIds[last.entryIds.length - 1] === heard[0]) {
        last.translatedText = `${last.translatedText} ${text}`;
        const known = new Set(last.entryIds);
        for (const id of heard) if (!known.has(id)) last.entryIds.push(id);
      } else {
        translations.push({ entryIds: heard, translatedText: text });
      }
    }
    pending = "";
    heard = [];
    heardSet = new Set();
  };

  for (const token of tokens) {
    if (!Array.isArray(token) || typeof token[0] !== "string") continue;
    const text = token[0];
    if (token[5] === true) {
      pending += text;
      continue;
    }
    if (pending !== "") closeParagraph();
    const start = time(token[1]);
    const end = time(token[2]);
    const speaker = speakerLabel(token[3]);
    if (line) {
      const open: OpenLine = line;
      if (
        speaker !== open.speaker ||
        start - open.end > LINE_GAP_MS ||
        (open.words >= SENTENCE_WORDS && SENTENCE_END.test(open.tail.trimEnd()) && STARTS_WITH_SPACE.test(text))
      )
        closeLine();
    }
    if (!line) line = { pieces: [], start, end, speaker, words: 0, endsInWord: false, tail: "" };
    const current: OpenLine = line;
    current.pieces.push(text);
    const counted = countWords(text, current.endsInWord);
    current.words += counted.words;
    current.endsInWord = counted.endsInWord;
    const kept = text.trimEnd();
    const spaceAfter = kept.length < text.length ? " " : "";
    if (kept !== "") current.tail = (kept.length >= TAIL ? kept.slice(-TAIL) : (current.tail + kept).slice(-TAIL)) + spaceAfter;
    else if (spaceAfter !== "" && !current.tail.endsWith(" ")) current.tail += " ";
    if (end > current.end) current.end = end;
    const id = `file-${segments.length + 1}`;
    if (!heardSet.has(id)) {
      heardSet.add(id);
      heard.push(id);
    }
  }
  closeLine();
  closeParagraph();
  return { segments, translations };
}

// Made once: building a formatter per line would cost seconds on a long file.
const HOUR_MINUTE = new Intl.DateTimeFormat("vi-VN", { hour: "2-digit", minute: "2-digit" });

const clockOf = (segment: TranscriptSegment): string => {
  const ms = Date.parse(segment.timestamp);
  const at = Number.isNaN(ms) ? segment.startedAt * 1000 : ms;
  return Number.isFinite(at) ? HOUR_MINUTE.format(at) : "";
};

/** One line per transcript line, then the paragraph translations when there are any. */
export function plainTranscript(segments: readonly TranscriptSegment[], translations: readonly FileParagraph[]): string {
  const lines = segments.map((s) => `${clockOf(s)} · File ghi âm${s.speaker ? ` · ${s.speaker}` : ""}: ${s.cleanText}`);
  let text = lines.join("\n");
  if (translations.length > 0) {
    const paragraphs = translations.map((p, i) => `ĐOẠN ${i + 1}\n${p.translatedText}`).join("\n\n");
    text += `\n\nBẢN DỊCH TIẾNG VIỆT THEO ĐOẠN\n${paragraphs}`;
  }
  return text;
}

/** The note's plain transcript: for a link, "Nguồn: <link>" and a blank line first. */
export function noteTranscript(file: { sourceUrl?: string }, transcript: FileTranscript): string {
  const body = plainTranscript(transcript.segments, transcript.translations);
  return file.sourceUrl ? `Nguồn: ${file.sourceUrl}\n\n${body}` : body;
}

// Collapsing white space where a line is shown on one row.
export const oneRow = (text: string): string => text.replace(SPACE_RUN, " ");
