// The report written out: inline runs of a block text, the HTML form (clipboard and the plain
// print), the Markdown file and the exported files' names.
import type { Block, Report, TranscriptLine } from "./report";

export interface Run {
  text: string;
  bold: boolean;
}

// Marks that only a Markdown reader understands; the other forms keep their text.
function plainPiece(s: string): string {
  return s
    .replace(/!?\[([^\]\n]*)\]\([^)\n]*\)/g, "$1")
    .replace(/`([^`\n]*)`/g, "$1")
    .replace(/~~([^~\n]+)~~/g, "$1")
    .replace(/\$\$([^$\n]+)\$\$/g, "$1")
    .replace(/\$([^$\n]+)\$/g, "$1")
    .replace(/(^|[^\p{L}\p{N}_*])\*(?=\S)([^*\n]*?\S)\*(?![\p{L}\p{N}_*])/gu, "$1$2")
    .replace(/(^|[^\p{L}\p{N}_])_(?=\S)([^_\n]*?\S)_(?![\p{L}\p{N}_])/gu, "$1$2");
}

export function inlineRuns(text: string): Run[] {
  const runs: Run[] = [];
  const add = (t: string, bold: boolean) => {
    if (t !== "") runs.push({ text: t, bold });
  };
  const bold = /\*\*([^*]+)\*\*/g;
  let at = 0;
  for (const m of text.matchAll(bold)) {
    add(plainPiece(text.slice(at, m.index)), false);
    add(m[1], true);
    at = m.index + m[0].length;
  }
  add(plainPiece(text.slice(at)), false);
  return runs;
}

// ---- HTML -------------------------------------------------------------------------------------------

export const NO_CONTENT = "Chưa có nội dung tóm tắt.";
export const TRANSCRIPT_HEADING = "Transcript gốc";

export function escapeHtml(s: string): string {
  return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

const runsHtml = (text: string): string =>
  inlineRuns(text)
    .map((r) => (r.bold ? `<strong>${escapeHtml(r.text)}</strong>` : escapeHtml(r.text)))
    .join("");

function blockHtml(block: Block): string {
  switch (block.kind) {
    case "paragraph":
      return `<p>${runsHtml(block.text)}</p>`;
    case "quote":
      return `<blockquote><p>${runsHtml(block.text)}</p></blockquote>`;
    case "bullets":
      return `<ul>${block.items.map((i) => `<li>${runsHtml(i)}</li>`).join("")}</ul>`;
    case "numbered":
      return `<ol>${block.items.map((i) => `<li>${runsHtml(i)}</li>`).join("")}</ol>`;
    case "table":
      return (
        `<table><thead><tr>${block.header.map((c) => `<th>${runsHtml(c)}</th>`).join("")}</tr></thead>` +
        `<tbody>${block.rows.map((r) => `<tr>${r.map((c) => `<td>${runsHtml(c)}</td>`).join("")}</tr>`).join("")}</tbody></table>`
      );
  }
}

export function transcriptHtml(lines: TranscriptLine[]): string {
  if (lines.length === 0) return "";
  const line = (l: TranscriptLine) =>
    "<p>" +
    (l.time ? `<strong>[${escapeHtml(l.time)}]</strong> ` : "") +
    (l.speaker ? `<strong>${escapeHtml(l.speaker)}:</strong> ` : "") +
    escapeHtml(l.text) +
    "</p>";
  return `<h2>${TRANSCRIPT_HEADING}</h2>${lines.map(line).join("")}`;
}

export function reportHtml(report: Report): string {
  const head = `<h1>${escapeHtml(report.title)}</h1><p><em>${escapeHtml(report.meta.join(" · "))}</em></p>`;
  const body =
    report.sections.length === 0
      ? `<p>${NO_CONTENT}</p>`
      : report.sections
          .map((s) => (s.title ? `<h2>${escapeHtml(s.title)}</h2>` : "") + s.blocks.map(blockHtml).join(""))
          .join("");
  return head + body + transcriptHtml(report.transcript);
}

// ---- Markdown ---------------------------------------------------------------------------------------

const tableRow = (cells: string[]) => `| ${cells.map((c) => c.replace(/\|/g, "\\|")).join(" | ")} |`;

function blockMarkdown(block: Block): string {
  switch (block.kind) {
    case "paragraph":
      return block.text;
    case "quote":
      return `> ${block.text}`;
    case "bullets":
      return block.items.map((i) => `- ${i}`).join("\n");
    case "numbered":
      return block.items.map((i, n) => `${n + 1}. ${i}`).join("\n");
    case "table":
      return [tableRow(block.header), tableRow(block.header.map(() => "---")), ...block.rows.map(tableRow)].join("\n");
  }
}

export function reportMarkdown(report: Report): string {
  const parts = [`# ${report.title}`];
  if (report.meta.length > 0) parts.push(`_${report.meta.join(" · ")}_`);
  for (const section of report.sections) {
    if (section.title) parts.push(`## ${section.title}`);
    for (const block of section.blocks) parts.push(blockMarkdown(block));
  }
  if (report.transcript.length > 0) {
    parts.push(`## ${TRANSCRIPT_HEADING}`);
    for (const l of report.transcript)
      parts.push((l.time ? `[${l.time}] ` : "") + (l.speaker ? `**${l.speaker}:** ` : "") + l.text);
  }
  return parts.join("\n\n") + "\n";
}

// ---- file names ---------------------------------------------------------------------------------------

export type FileFormat = "docx" | "md" | "pdf";

export function exportFileName(title: string, extension: FileFormat): string {
  const cleaned = Array.from(
    title
      // eslint-disable-next-line no-control-regex
      .replace(/[\\/:*?"<>|\u0000-\u001f]/g, " ")
      .replace(/\s+/g, " ")
      .trim(),
  )
    .slice(0, 80)
    .join("");
  return `${cleaned || "Quorvane"}.${extension}`;
}
