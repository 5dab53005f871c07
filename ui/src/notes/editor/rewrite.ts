// What the editor's AI rewrites send to the document writer: the presets, the note's transcript lines
// and digest (as the AI documents send them), and the instruction of a passage rewrite with its
// sentence context.
import { reusableDigest, transcriptLines } from "../../ai";
import type { Note } from "../../lib/note-record";

export interface RewritePreset {
  label: string;
  instruction: string;
  /** Whole summary: listed only for a note with transcript lines. Passage: also sends the transcript. */
  transcript: boolean;
}

export const SUMMARY_PRESETS: readonly RewritePreset[] = [
  {
    label: "Viết lại cho mạch lạc",
    instruction: "Cải thiện cách viết: câu rõ ràng, mạch lạc, đúng chính tả; gộp ý trùng; giữ nguyên các ý và cấu trúc.",
    transcript: false,
  },
  {
    label: "Ngắn gọn hơn",
    instruction: "Rút gọn còn khoảng một nửa: giữ ý quan trọng, quyết định và việc cần làm.",
    transcript: false,
  },
  {
    label: "Bổ sung từ transcript",
    instruction:
      "Đối chiếu với transcript: bổ sung ý quan trọng, quyết định, việc cần làm còn thiếu; sửa chỗ sai so với transcript.",
    transcript: true,
  },
  {
    label: "Sắp xếp theo chủ đề",
    instruction: "Sắp xếp lại theo chủ đề, mỗi chủ đề một phần ## rõ ràng; không bỏ ý nào.",
    transcript: false,
  },
];

export const PASSAGE_PRESETS: readonly RewritePreset[] = [
  { label: "Viết lại", instruction: "Viết lại cho rõ ràng, mạch lạc, tự nhiên hơn; giữ nguyên ý.", transcript: false },
  { label: "Ngắn hơn", instruction: "Viết ngắn gọn hơn, giữ ý chính.", transcript: false },
  {
    label: "Chi tiết hơn",
    instruction: "Viết chi tiết hơn: thêm giải thích, số liệu, ví dụ đúng như trong transcript.",
    transcript: true,
  },
  { label: "Sửa lỗi", instruction: "Chỉ sửa chính tả, ngữ pháp, dấu câu; không đổi ý và cách viết.", transcript: false },
  { label: "Dịch tiếng Anh", instruction: "Dịch sang tiếng Anh tự nhiên, đúng thuật ngữ.", transcript: false },
];

/** The writer's limit on an instruction, in Unicode scalar values; also the request fields' limit. */
export const INSTRUCTION_LIMIT = 2000;
/** A block's text longer than this is not sent as the context of a passage. */
export const CONTEXT_LIMIT = 1200;
export const CONTEXT_SUFFIX_START =
  "\n\nĐoạn được chọn nằm trong câu sau (chỉ để hiểu ngữ cảnh, không viết lại phần ngoài đoạn được chọn): \"";

const scalars = (text: string): number => Array.from(text).length;
const text = (value: unknown): string => (typeof value === "string" ? value : "");

// ---- requests ----------------------------------------------------------------------------------

export interface WriteRequest {
  title: string;
  lines: string[];
  digest: string[];
  current: string;
  kind: "summary" | "selection";
  length: "medium";
  instruction: string;
}

export function summaryRequest(note: Note, current: string, instruction: string): WriteRequest {
  const lines = transcriptLines(note);
  return {
    title: text(note.title),
    lines,
    // Only a digest made from these lines: the writer reuses any digest it gets.
    digest: reusableDigest(note, lines),
    current,
    kind: "summary",
    length: "medium",
    instruction,
  };
}

/**
 * The instruction of a passage rewrite: followed by the sentence around the passage when there is
 * one and the whole still fits the writer's limit; past the limit the writer would refuse the
 * request although the user's own words were within the field's.
 */
export function passageInstruction(instruction: string, context: string | undefined): string {
  if (!context) return instruction;
  const withContext = `${instruction}${CONTEXT_SUFFIX_START}${context}"`;
  return scalars(withContext) <= INSTRUCTION_LIMIT ? withContext : instruction;
}

export function passageRequest(
  note: Note,
  passage: string,
  context: string | undefined,
  preset: { instruction: string; transcript: boolean },
): WriteRequest {
  const lines = preset.transcript ? transcriptLines(note) : [];
  return {
    title: text(note.title),
    lines,
    digest: preset.transcript ? reusableDigest(note, lines) : [],
    current: passage,
    kind: "selection",
    length: "medium",
    instruction: passageInstruction(preset.instruction, context),
  };
}

/** The context of an inline passage: its block's text, when longer than the passage and short enough. */
export function passageContext(blockText: string, selectedText: string): string | undefined {
  const block = scalars(blockText);
  return block > scalars(selectedText) && block <= CONTEXT_LIMIT ? blockText : undefined;
}

// ---- what the editor saves ---------------------------------------------------------------------

/** The editor's Markdown as it is stored: no lines of bare "&nbsp;", no runs of blank lines, trimmed. */
export function cleanMarkdown(markdown: string): string {
  return markdown
    .replace(/^[ \t]*&nbsp;[ \t]*$/gm, "")
    .replace(/(\r?\n){3,}/g, "\n\n")
    .trim();
}
