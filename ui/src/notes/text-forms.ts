// Turning a note into text: its summary as Markdown and plain text with links to the transcript,
// its title and kind in lists, search and day grouping, clipboard texts, and the notes a recording
// controller makes from a finished recording, an interpreting session or an interrupted draft.
import type { Folder, MeetingSummary, Note, NoteKind, TranscriptSegment, TranslationParagraph } from "../lib/note-record";
import { DEMO_NOTE_ID, NO_FINAL_DECISION, newId } from "./note-model";

const LOCALE = "vi-VN";
// Made once: a formatter costs far more to build than to use, and a long meeting formats thousands
// of times.
const HOUR_MINUTE = new Intl.DateTimeFormat(LOCALE, { hour: "2-digit", minute: "2-digit" });
const DATE_AND_TIME = new Intl.DateTimeFormat(LOCALE, { dateStyle: "medium", timeStyle: "short" });
const TIME_ONLY = new Intl.DateTimeFormat(LOCALE, { timeStyle: "short" });
const SHORT_DATE_TIME = new Intl.DateTimeFormat(LOCALE, { dateStyle: "short", timeStyle: "short" });

export const collapse = (s: string | null | undefined): string => (s ?? "").replace(/\s+/g, " ").trim();
const isBlank = (s: string | null | undefined): boolean => collapse(s) === "";
const chars = (s: string): number => Array.from(s).length;

function toDate(value: string | number | Date): Date {
  return value instanceof Date ? value : new Date(value);
}
const isValid = (d: Date): boolean => !Number.isNaN(d.getTime());

// Two-digit hour and minute, or nothing for a time that is not a date.
export function hourMinute(value: string | number | Date | undefined): string | undefined {
  if (value === undefined || value === "") return undefined;
  const d = toDate(value);
  if (!isValid(d)) return undefined;
  return HOUR_MINUTE.format(d);
}

// ---- evidence links -------------------------------------------------------------------------------

// The time of a transcript segment by its id, for the labels of evidence links.
export type SegmentTimes = (id: string) => string | undefined;

// A note's segments that are records: notes from other devices or versions may hold anything there.
export const segmentsOf = (note: Note): TranscriptSegment[] =>
  Array.isArray(note.transcriptSegments) ? note.transcriptSegments.filter((s) => typeof s === "object" && s !== null) : [];

export function segmentTimes(segments: TranscriptSegment[] | undefined): SegmentTimes {
  const byId = new Map((Array.isArray(segments) ? segments : []).filter((s) => typeof s === "object" && s !== null).map((s) => [s.id, s.timestamp]));
  return (id) => byId.get(id);
}

export function evidenceTarget(ids: string[]): string {
  return "#t=" + ids.map(encodeURIComponent).join(",");
}

export function parseEvidenceTarget(target: string): string[] | undefined {
  if (!target.startsWith("#t=")) return undefined;
  return target
    .slice(3)
    .split(",")
    .filter((p) => p !== "")
    .map((p) => {
      try {
        return decodeURIComponent(p);
      } catch {
        return p;
      }
    });
}

export function evidenceLink(ids: string[] | undefined, times: SegmentTimes): string {
  if (!ids || ids.length === 0) return "";
  let label = hourMinute(times(ids[0])) ?? "nguồn";
  if (ids.length > 1) label += ` +${ids.length - 1}`;
  return ` [${label}](${evidenceTarget(ids)})`;
}

export const hasEvidenceLinks = (markdown: string): boolean => markdown.includes("](#t=");

export function stripEvidenceLinks(markdown: string): string {
  return markdown.replace(/\s*\[[^\]\n]*\]\(#t=[^)\s]*\)/g, "");
}

// ---- summaries ------------------------------------------------------------------------------------

const nonBlank = (parts: Array<string | null | undefined>): string[] =>
  parts.map(collapse).filter((p) => p !== "");

export function structuredToMarkdown(summary: MeetingSummary, times: SegmentTimes): string {
  const sections: string[] = [];
  const add = (heading: string, lines: string[]) => {
    if (lines.length > 0) sections.push(`## ${heading}\n\n${lines.join("\n")}`);
  };
  const bullets = (items: MeetingSummary["keyPoints"] | undefined) =>
    (items ?? []).filter((i) => !isBlank(i.text)).map((i) => `- ${collapse(i.text)}${evidenceLink(i.evidenceIds, times)}`);

  if (!isBlank(summary.tldr)) add("Tóm tắt nhanh", [summary.tldr.trim()]);
  add("Ý chính", bullets(summary.keyPoints));
  add("Quyết định", bullets(summary.decisions));
  add("Quyết định dự kiến", bullets(summary.tentativeDecisions));
  add(
    "Vấn đề chưa chốt",
    (summary.unresolvedTopics ?? [])
      .filter((t) => !isBlank(t.topic))
      .map((t) => {
        const options = (t.options ?? []).map(collapse);
        const choice = options.length > 0 ? ` · Lựa chọn: ${options.join(", ")}` : "";
        return `- **${collapse(t.topic)}**${choice}${evidenceLink(t.evidenceIds, times)}`;
      }),
  );
  add(
    "Việc cần làm",
    (summary.actionItems ?? [])
      .filter((a) => !isBlank(a.task))
      .map((a) => `- [ ] ${nonBlank([a.owner, a.task, a.deadline]).join(" → ")}${evidenceLink(a.evidenceIds, times)}`),
  );
  add("Câu hỏi mở", bullets(summary.openQuestions));
  add(
    "Tạm hoãn",
    (summary.deferred ?? [])
      .filter((d) => !isBlank(d.text))
      .map((d) => `- ${nonBlank([d.text, d.target]).join(" → ")}${evidenceLink(d.evidenceIds, times)}`),
  );
  return sections.join("\n\n");
}

export function structuredToPlainText(summary: MeetingSummary): string {
  const blocks: string[] = [];
  const add = (heading: string, items: string[]) => {
    if (items.length > 0) blocks.push(`${heading}\n${items.map((i) => `• ${i}`).join("\n")}`);
  };
  const filled = (parts: Array<string | null | undefined>) => parts.filter((p): p is string => !!p);
  if (!isBlank(summary.tldr)) blocks.push(`TÓM TẮT NHANH\n${summary.tldr.trim()}`);
  add("Ý CHÍNH", (summary.keyPoints ?? []).map((i) => i.text));
  add("QUYẾT ĐỊNH", (summary.decisions ?? []).map((i) => i.text));
  add("QUYẾT ĐỊNH TẠM THỜI", (summary.tentativeDecisions ?? []).map((i) => i.text));
  add(
    "VẤN ĐỀ CHƯA CHỐT",
    (summary.unresolvedTopics ?? []).map((t) => {
      const options = t.options ?? [];
      const choice = options.length > 0 ? ` · Lựa chọn: ${options.join(", ")}` : "";
      const status = t.status === NO_FINAL_DECISION ? "Chưa có quyết định cuối cùng" : t.status;
      return `${t.topic}${choice} · ${status}`;
    }),
  );
  add("VIỆC CẦN LÀM", (summary.actionItems ?? []).map((a) => filled([a.owner, a.task, a.deadline]).join(" → ")));
  add("CÂU HỎI MỞ", (summary.openQuestions ?? []).map((i) => i.text));
  add("NỘI DUNG TẠM HOÃN", (summary.deferred ?? []).map((d) => filled([d.text, d.target]).join(" → ")));
  return blocks.join("\n\n");
}

const PLAIN_HEADINGS: Record<string, string> = {
  "TÓM TẮT": "Tóm tắt",
  "TÓM TẮT NHANH": "Tóm tắt nhanh",
  "TÓM TẮT TỔNG QUAN": "Tóm tắt tổng quan",
  "Ý CHÍNH": "Ý chính",
  "QUYẾT ĐỊNH": "Quyết định",
  "QUYẾT ĐỊNH TẠM THỜI": "Quyết định dự kiến",
  "VẤN ĐỀ CHƯA CHỐT": "Vấn đề chưa chốt",
  "VIỆC CẦN LÀM": "Việc cần làm",
  "CÂU HỎI MỞ": "Câu hỏi mở",
  "NỘI DUNG TẠM HOÃN": "Tạm hoãn",
};

export function plainToMarkdown(text: string): string {
  const out: string[] = [];
  let afterHeading = false;
  for (const line of text.split(/\r?\n/)) {
    const trimmed = line.trim();
    const key = trimmed.replace(/:$/, "").toLocaleUpperCase(LOCALE);
    let heading: string | undefined;
    if (Object.hasOwn(PLAIN_HEADINGS, key)) heading = `## ${PLAIN_HEADINGS[key]}`;
    else if (/^ĐOẠN \d/.test(trimmed.toLocaleUpperCase(LOCALE))) heading = `### ${trimmed}`;
    if (heading) {
      // Exactly one blank line on each side of a heading.
      while (out.length > 0 && out[out.length - 1].trim() === "") out.pop();
      if (out.length > 0) out.push("");
      out.push(heading, "");
      afterHeading = true;
      continue;
    }
    if (afterHeading && trimmed === "") continue;
    afterHeading = false;
    out.push(line.replace(/^(\s*)[•·]\s*/, "$1- "));
  }
  return out.join("\n").trim();
}

export function summaryAsMarkdown(note: Note): string {
  if (note.summaryMarkdown !== undefined) return note.summaryMarkdown;
  if (note.structuredSummary) return structuredToMarkdown(note.structuredSummary, segmentTimes(note.transcriptSegments));
  return plainToMarkdown(note.summary ?? "");
}

export function summaryAsPlainText(note: Note): string {
  if (note.summaryMarkdown !== undefined) return stripEvidenceLinks(note.summaryMarkdown).trim();
  if (note.structuredSummary) return structuredToPlainText(note.structuredSummary);
  return (note.summary ?? "").trim();
}

// ---- kind, title, dates -----------------------------------------------------------------------------

export function noteKind(note: Note): NoteKind {
  if (note.source) return note.source;
  const transcript = note.transcript ?? "";
  if (transcript.startsWith("Nguồn: http://") || transcript.startsWith("Nguồn: https://")) return "link";
  const segments = segmentsOf(note);
  if (segments.some((s) => s.audioSource === "file")) return "file";
  if ((note.title ?? "").startsWith("Phiên dịch")) return "translate";
  if (segments.length > 0 || transcript.trim() !== "" || note.isDemo || note.id === DEMO_NOTE_ID) return "meeting";
  return "manual";
}

const AUTOMATIC_TITLE = /^(Cuộc họp|Phiên dịch) · [\d:,/\s]+$/;
const UUID_NAME = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}(\.[^.\s/\\]+)?$/i;

export function displayTitle(note: Note): string {
  const title = (note.title ?? "").trim();
  if (title === "") return "Chưa có tiêu đề";
  if (AUTOMATIC_TITLE.test(title))
    return title.startsWith("Phiên dịch") ? "Phiên dịch chưa đặt tên" : "Cuộc họp chưa đặt tên";
  if (UUID_NAME.test(title)) return noteKind(note) === "link" ? "Video từ link" : "File ghi âm";
  return title;
}

export function formatDate(value: string | number | Date, withDate = true): string {
  const d = toDate(value);
  if (!isValid(d)) return typeof value === "string" ? value : String(value);
  return (withDate ? DATE_AND_TIME : TIME_ONLY).format(d);
}

// "Cuộc họp · " and "Phiên dịch · " titles: the start in short date and short time.
export const shortDateTime = (ms: number): string => SHORT_DATE_TIME.format(new Date(ms));

const pad2 = (n: number) => String(n).padStart(2, "0");

export function dayKey(value: string | number | Date): string {
  const d = toDate(value);
  if (!isValid(d)) return "";
  return `${String(d.getFullYear()).padStart(4, "0")}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;
}

export function dayLabel(key: string, now: Date = new Date()): string {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(key);
  if (!m) return key;
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  if (key === dayKey(now)) return "Hôm nay";
  const yesterday = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
  if (key === dayKey(yesterday)) return "Hôm qua";
  const weekday = day.toLocaleDateString(LOCALE, { weekday: "long" });
  const label = `${weekday.charAt(0).toLocaleUpperCase(LOCALE)}${weekday.slice(1)}, ${day.getDate()}/${day.getMonth() + 1}`;
  return day.getFullYear() === now.getFullYear() ? label : `${label}/${day.getFullYear()}`;
}

// ---- lists ------------------------------------------------------------------------------------------

export function inScope(note: Note, scope: string, folders: Folder[]): boolean {
  if (scope === "all") return true;
  if (scope === "inbox") return !note.isDemo && (!note.groupID || !folders.some((f) => f.id === note.groupID));
  return note.groupID === scope;
}

export function fold(text: string): string {
  return text
    .normalize("NFD")
    .replace(/[\u0300-\u036f]/g, "")
    .replace(/đ/g, "d")
    .replace(/Đ/g, "D")
    .toLowerCase();
}

export function matchesSearch(note: Note, query: string): boolean {
  const words = fold(query).split(/\s+/).filter((w) => w !== "");
  if (words.length === 0) return true;
  const haystack = fold(
    [
      note.title ?? "",
      note.summary ?? "",
      note.summaryMarkdown ?? note.structuredSummary?.tldr ?? "",
      note.transcript ?? "",
      ...(note.documents ?? []).map((d) => d.markdown ?? ""),
    ].join("\n"),
  );
  return words.every((w) => haystack.includes(w));
}

export function isShortNote(note: Note): boolean {
  if (note.isDemo || note.saving || note.titleEdited || note.groupID) return false;
  if ((note.documents?.length ?? 0) > 0 || (note.chatMessages?.length ?? 0) > 0) return false;
  if (noteKind(note) === "manual") return chars((note.summary ?? "").trim()) < 20;
  if (note.duration > 0 && note.duration < 120) return true;
  const segments = segmentsOf(note);
  const text = segments.length > 0 ? segments.map((s) => s.cleanText).join(" ") : (note.transcript ?? "");
  return chars(text.trim()) < 300;
}

// ---- clipboard and AI texts -------------------------------------------------------------------------

export function copyText(note: Note): string {
  return [note.title || "Chưa có tiêu đề", formatDate(note.createdAt), summaryAsPlainText(note)]
    .filter((p) => p !== "")
    .join("\n\n");
}

export function transcriptCopyText(note: Note): string {
  const segments = segmentsOf(note);
  if (segments.length === 0) return (note.transcript ?? "").trim();
  return segments
    .map((s) => `[${formatDate(s.timestamp, false)}] ${s.speaker ? `${s.speaker}: ` : ""}${s.cleanText}`)
    .join("\n");
}

export function transcriptExcerpt(note: Note): string {
  const segments = segmentsOf(note);
  const text = segments.length > 0 ? segments.map((s) => s.cleanText).join("\n") : (note.transcript ?? "");
  return Array.from(text).slice(0, 6000).join("").trim();
}

// ---- notes made by the recording controller -----------------------------------------------------------

export function emptyNote(folderId: string | null, now: Date = new Date()): Note {
  const at = now.toISOString();
  return {
    id: newId(),
    title: "Ghi chú mới",
    createdAt: at,
    updatedAt: at,
    duration: 0,
    summary: "",
    transcript: "",
    groupID: folderId,
    source: "manual",
  };
}

// A line of the live transcript, as the recording session keeps it.
export interface LiveEntry {
  id: string;
  timestamp: string;
  sourceText: string;
  rawText?: string;
  audioSource: string;
  translatedText?: string;
  startedAt: number;
  endedAt?: number;
  generation?: number;
  speaker?: string | null;
  speakerProvisional?: boolean;
  language?: string;
}

export interface TranslationBlock {
  id: string;
  entryIds: string[];
  sourceText: string;
  translatedText: string;
  createdAt?: string;
  pending: boolean;
  kind: "paragraph" | "live";
  failed?: boolean;
}

// A closed pause of a recording, in Unix milliseconds.
export interface Pause {
  startMs: number;
  endMs: number;
}

export function segmentFromEntry(entry: LiveEntry): TranscriptSegment {
  return {
    id: entry.id,
    timestamp: entry.timestamp,
    startedAt: entry.startedAt,
    audioSource: entry.audioSource,
    rawText: entry.rawText || entry.sourceText,
    cleanText: entry.sourceText,
    endedAt: entry.endedAt,
    speaker: entry.speaker,
    speakerProvisional: entry.speakerProvisional,
  };
}

const entryTimeMs = (e: LiveEntry): number => {
  const t = Date.parse(e.timestamp);
  return Number.isNaN(t) ? e.startedAt * 1000 : t;
};

export function transcriptText(entries: LiveEntry[], pauses: Pause[] = []): string {
  const sorted = [...pauses].sort((a, b) => a.startMs - b.startMs);
  let next = 0;
  const lines: string[] = [];
  for (const e of entries) {
    while (next < sorted.length && sorted[next].startMs <= entryTimeMs(e)) {
      const p = sorted[next++];
      lines.push(`— Tạm dừng ${hourMinute(p.startMs) ?? ""} → ${hourMinute(p.endMs) ?? ""} —`);
    }
    const source = e.audioSource === "microphone" ? "Microphone" : "System audio";
    const speaker = e.speaker ? ` · ${e.speaker}` : "";
    lines.push(`${hourMinute(e.timestamp) ?? hourMinute(e.startedAt * 1000) ?? ""} · ${source}${speaker}: ${e.sourceText}`);
  }
  return lines.join("\n");
}

// Live, finished blocks translate single lines; the others are paragraphs.
function splitBlocks(blocks: TranslationBlock[]) {
  const lines = new Map<string, string>();
  const paragraphs: TranslationBlock[] = [];
  for (const b of blocks) {
    if (b.kind === "live" && !b.pending) for (const id of b.entryIds) lines.set(id, b.translatedText);
    else paragraphs.push(b);
  }
  // A failed paragraph falls back on the line translations of its own lines.
  const texts = paragraphs.map((b) => {
    if (!b.failed) return b.translatedText;
    const joined = b.entryIds
      .map((id) => lines.get(id) ?? "")
      .filter((t) => t !== "")
      .join(" ");
    return joined !== "" ? joined : b.translatedText;
  });
  return { lines, paragraphs: paragraphs.map((b, i) => ({ block: b, text: texts[i] })) };
}

export function translationParagraphs(
  lines: Map<string, string>,
  paragraphs: Array<{ block: TranslationBlock; text: string }>,
): TranslationParagraph[] {
  const out: TranslationParagraph[] = [];
  for (const [id, text] of lines) if (!isBlank(text)) out.push({ entryIds: [id], text });
  for (const { block, text } of paragraphs)
    if (!isBlank(text) && !block.entryIds.some((id) => lines.has(id))) out.push({ entryIds: block.entryIds, text });
  return out;
}

export function translationAppendix(texts: string[]): string {
  if (texts.length === 0) return "";
  return `\n\nBẢN DỊCH TIẾNG VIỆT THEO ĐOẠN\n${texts.map((t, i) => `ĐOẠN ${i + 1}\n${t}`).join("\n\n")}`;
}

export const automaticMeetingTitle = (startMs: number): string => `Cuộc họp · ${shortDateTime(startMs)}`;

export function meetingNote(args: {
  id: string;
  title: string;
  folderId: string | null;
  startMs: number;
  endMs: number;
  summary: MeetingSummary;
  entries: LiveEntry[];
  blocks: TranslationBlock[];
  chatMessages?: Note["chatMessages"];
  pauses?: Pause[];
}): Note {
  const pauses = args.pauses ?? [];
  const paused = pauses.reduce((sum, p) => sum + Math.max(0, p.endMs - p.startMs), 0);
  const { lines, paragraphs } = splitBlocks(args.blocks);
  const translations = translationParagraphs(lines, paragraphs);
  const note: Note = {
    id: args.id,
    title: args.title,
    groupID: args.folderId,
    createdAt: new Date(args.startMs).toISOString(),
    updatedAt: new Date(args.endMs).toISOString(),
    duration: Math.max(0, args.endMs - args.startMs - paused) / 1000,
    summary: structuredToPlainText(args.summary) || "Chưa có tóm tắt · vui lòng kiểm tra kết nối.",
    structuredSummary: args.summary,
    transcriptSegments: args.entries.map(segmentFromEntry),
    translations,
    transcript: transcriptText(args.entries, pauses) + translationAppendix(translations.map((t) => t.text)),
    source: "meeting",
  };
  if (args.chatMessages && args.chatMessages.length > 0) note.chatMessages = args.chatMessages;
  return note;
}

export function interpreterNote(
  id: string,
  startMs: number,
  endMs: number,
  entries: LiveEntry[],
  blocks: TranslationBlock[],
): Note | undefined {
  if (entries.length === 0) return undefined;
  const ids = new Set(entries.map((e) => e.id));
  const touching = blocks.filter((b) => b.entryIds.some((e) => ids.has(e)));
  const { lines, paragraphs } = splitBlocks(touching);
  const kept = paragraphs.filter((p) => !isBlank(p.text));
  let texts = kept.map((p) => p.text);
  if (texts.length === 0) {
    const all = [...lines.values()];
    texts = all.some((t) => !isBlank(t)) ? [all.join(" ")] : [];
  }
  const at = new Date(startMs).toISOString();
  return {
    id,
    title: `Phiên dịch · ${shortDateTime(startMs)}`,
    groupID: null,
    source: "translate",
    createdAt: at,
    updatedAt: new Date(endMs).toISOString(),
    duration: (endMs - startMs) / 1000,
    summary: texts.map((t, i) => `ĐOẠN ${i + 1}\n${t}`).join("\n\n"),
    transcriptSegments: entries.map(segmentFromEntry),
    translations: translationParagraphs(lines, kept),
    transcript: transcriptText(entries) + translationAppendix(texts),
  };
}

const RESTORED = " (khôi phục)";

export function restoredDraft(draft: Note, now: Date = new Date()): Note {
  const { saving: _saving, ...rest } = draft;
  const title = rest.title ?? "";
  return {
    ...rest,
    title: title.endsWith(RESTORED) ? title : title + RESTORED,
    updatedAt: now.toISOString(),
  };
}
