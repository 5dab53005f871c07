// The one intermediate form every export is made from: a title, a meta line, titled sections of
// simple blocks and, when asked for, the transcript. Summaries arrive as Markdown, as a structured
// summary or as plain text; AI documents as Markdown.
import type { MeetingSummary, Note, NoteDocument } from "../../lib/note-record";
import { NO_FINAL_DECISION } from "../note-model";
import { formatDate, stripEvidenceLinks } from "../text-forms";
import { documentTitle, kindLabel } from "../../ai";

export type Block =
  | { kind: "paragraph"; text: string }
  | { kind: "bullets"; items: string[] }
  | { kind: "numbered"; items: string[] }
  | { kind: "quote"; text: string }
  | { kind: "table"; header: string[]; rows: string[][] };

export interface Section {
  title: string;
  blocks: Block[];
}

export interface TranscriptLine {
  time: string;
  speaker: string;
  text: string;
}

export interface Report {
  title: string;
  meta: string[];
  sections: Section[];
  transcript: TranscriptLine[];
}

const LOCALE = "vi-VN";
export const UNTITLED = "Chưa có tiêu đề";

// Notes from other devices or versions may carry anything where a text belongs.
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const list = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

const keep = (s: Section): boolean => s.title !== "" || s.blocks.length > 0;

// ---- Markdown to sections ---------------------------------------------------------------------------

const RULE = /^([-*_])(?:\s*\1){2,}$/;
const HEADING = /^(#{1,6})\s+(.*)$/;
const QUOTE = /^>\s?(.*)$/;
const BULLET = /^[-*+•]\s+(\S.*)$/;
const NUMBERED = /^\d+[.)]\s+(\S.*)$/;
const TABLE_SEPARATOR = /^:?-+:?$/;

function tableCells(line: string): string[] {
  return line
    .slice(1, -1)
    .split(/(?<!\\)\|/)
    .map((cell) => cell.trim().replace(/\\\|/g, "|"));
}

function addItem(blocks: Block[], kind: "bullets" | "numbered", item: string): void {
  const last = blocks[blocks.length - 1];
  if (last?.kind === kind) last.items.push(item);
  else blocks.push({ kind, items: [item] });
}

export function markdownToSections(markdown: string): Section[] {
  const sections: Section[] = [];
  let current: Section = { title: "", blocks: [] };
  let seenContent = false;
  let titleSkipped = false;
  let afterQuote = false;

  for (const raw of markdown.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "" || RULE.test(line)) continue;
    const wasQuote = afterQuote;
    afterQuote = line.startsWith(">");
    const blocks = current.blocks;
    const last = blocks[blocks.length - 1];

    const heading = HEADING.exec(line);
    if (heading) {
      if (heading[1].length === 1 && !seenContent && !titleSkipped) {
        // The document's own title: the report has its own.
        titleSkipped = true;
        continue;
      }
      seenContent = true;
      if (keep(current)) sections.push(current);
      current = { title: heading[2].replace(/\*\*/g, "").trim(), blocks: [] };
      continue;
    }
    seenContent = true;

    const quote = QUOTE.exec(line);
    if (quote) {
      const body = quote[1].trim();
      if (last?.kind === "quote" && wasQuote) {
        if (body !== "") last.text = last.text === "" ? body : `${last.text} ${body}`;
      } else if (body !== "") blocks.push({ kind: "quote", text: body });
      continue;
    }

    if (line.length > 1 && line.startsWith("|") && line.endsWith("|")) {
      const cells = tableCells(line);
      if (cells.every((c) => TABLE_SEPARATOR.test(c))) continue;
      if (last?.kind === "table") {
        const n = last.header.length;
        last.rows.push(Array.from({ length: n }, (_, i) => cells[i] ?? ""));
      } else blocks.push({ kind: "table", header: cells, rows: [] });
      continue;
    }

    const bullet = BULLET.exec(line);
    if (bullet) {
      addItem(blocks, "bullets", bullet[1].replace(/^\[ \] /, "☐ ").replace(/^\[[xX]\] /, "☑ "));
      continue;
    }
    const numbered = NUMBERED.exec(line);
    if (numbered) {
      addItem(blocks, "numbered", numbered[1]);
      continue;
    }
    blocks.push({ kind: "paragraph", text: line });
  }
  if (keep(current)) sections.push(current);
  return sections;
}

// ---- plain text to sections -------------------------------------------------------------------------

const PLAIN_BULLET = /^[-•*]\s+(.*)$/;

function sectionTitle(t: string): string {
  const chars = Array.from(t.replace(/:$/, ""));
  if (chars.length === 0) return "";
  return chars[0] + chars.slice(1).join("").toLocaleLowerCase(LOCALE);
}

function startsSection(line: string, t: string): boolean {
  if (/^#+ /.test(line)) return true;
  return (
    Array.from(t).length <= 60 &&
    /\p{L}/u.test(t) &&
    t === t.toLocaleUpperCase(LOCALE) &&
    !/^[-•*]/.test(t)
  );
}

export function plainToSections(plain: string): Section[] {
  const sections: Section[] = [];
  let current: Section = { title: "", blocks: [] };
  for (const raw of plain.split(/\r?\n/)) {
    const line = raw.trim();
    if (line === "") continue;
    const t = line.replace(/^#+\s*/, "").replace(/\*\*/g, "");
    if (startsSection(line, t)) {
      if (keep(current)) sections.push(current);
      current = { title: sectionTitle(t), blocks: [] };
      continue;
    }
    const bullet = PLAIN_BULLET.exec(line);
    if (bullet) addItem(current.blocks, "bullets", bullet[1]);
    else current.blocks.push({ kind: "paragraph", text: t });
  }
  if (keep(current)) sections.push(current);
  return sections;
}

// ---- structured summary to sections ----------------------------------------------------------------

const joinPresent = (parts: unknown[], separator: string): string =>
  parts.map(text).filter((p) => p !== "").join(separator);

export function structuredToSections(summary: MeetingSummary): Section[] {
  const sections: Section[] = [];
  const bullets = (title: string, items: string[]) => {
    if (items.length > 0) sections.push({ title, blocks: [{ kind: "bullets", items }] });
  };
  const texts = (items: unknown) => list<{ text?: unknown }>(items).map((i) => text(i?.text));

  const tldr = text(summary.tldr).trim();
  if (tldr !== "") sections.push({ title: "Tóm tắt nhanh", blocks: [{ kind: "paragraph", text: tldr }] });
  bullets("Ý chính", texts(summary.keyPoints));
  bullets("Quyết định", texts(summary.decisions));
  bullets("Quyết định dự kiến", texts(summary.tentativeDecisions));
  bullets(
    "Vấn đề chưa chốt",
    list<Record<string, unknown>>(summary.unresolvedTopics).map((t) => {
      const options = list<unknown>(t?.options).map(text);
      const status = text(t?.status) === NO_FINAL_DECISION ? "Chưa có quyết định cuối cùng" : text(t?.status);
      return joinPresent([t?.topic, options.length > 0 ? `Lựa chọn: ${options.join(", ")}` : "", status], " · ");
    }),
  );
  bullets(
    "Việc cần làm",
    list<Record<string, unknown>>(summary.actionItems).map((a) => joinPresent([a?.owner, a?.task, a?.deadline], " → ")),
  );
  bullets("Câu hỏi mở", texts(summary.openQuestions));
  bullets(
    "Tạm hoãn",
    list<Record<string, unknown>>(summary.deferred).map((d) => joinPresent([d?.text, d?.target], " → ")),
  );
  return sections;
}

// ---- the note's lines -------------------------------------------------------------------------------

export function noteMeta(note: Note, folderName?: string | null): string[] {
  const meta = [formatDate(note.createdAt)];
  const duration = typeof note.duration === "number" ? note.duration : 0;
  if (duration > 0) meta.push(`${Math.max(1, Math.round(duration / 60))} phút`);
  if (folderName) meta.push(`Nhóm: ${folderName}`);
  return meta;
}

export function transcriptLines(note: Note): TranscriptLine[] {
  const segments = list<Record<string, unknown>>(note.transcriptSegments);
  if (segments.length > 0)
    return segments.map((s) => ({
      time: formatDate(text(s?.timestamp), false),
      speaker: text(s?.speaker),
      text: text(s?.cleanText),
    }));
  return text(note.transcript)
    .trim()
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== "")
    .map((line) => ({ time: "", speaker: "", text: line }));
}

export const hasTranscript = (note: Note): boolean => transcriptLines(note).length > 0;

// ---- reports ----------------------------------------------------------------------------------------

export function summarySections(note: Note): Section[] {
  if (typeof note.summaryMarkdown === "string") return markdownToSections(stripEvidenceLinks(note.summaryMarkdown));
  if (note.structuredSummary && typeof note.structuredSummary === "object")
    return structuredToSections(note.structuredSummary);
  return plainToSections(text(note.summary));
}

export interface ReportOptions {
  folderName?: string | null;
  withTranscript?: boolean;
}

export function noteReport(note: Note, options: ReportOptions = {}): Report {
  return {
    title: text(note.title).trim() || UNTITLED,
    meta: noteMeta(note, options.folderName),
    sections: summarySections(note),
    transcript: options.withTranscript ? transcriptLines(note) : [],
  };
}

export function documentReport(document: NoteDocument, note: Note, options: ReportOptions = {}): Report {
  return {
    title: documentTitle(document, note),
    meta: [kindLabel(document.kind), ...noteMeta(note, options.folderName)],
    sections: markdownToSections(text(document.markdown)),
    transcript: options.withTranscript ? transcriptLines(note) : [],
  };
}
