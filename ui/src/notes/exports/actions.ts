// What the note menu's items do: files handed to the native save dialog (or downloaded outside the
// application), the page printed or saved as PDF, the clipboard written. Each ends in one status.
import type { Note } from "../../lib/note-record";
import { bridge } from "../../shell/bridge";
import { subtitleFileName, subtitles, type SubtitleMode } from "../subtitles";
import { escapeHtml, exportFileName, reportHtml, reportMarkdown, transcriptHtml } from "./forms";
import type { Report } from "./report";

/** A status line: its text, the saved file it may reveal, and how long it stays (null: until replaced). */
export interface Status {
  text: string;
  path?: string;
  ms: number | null;
}
export type ShowStatus = (status: Status | null) => void;

export const STATUS_MS = 2400;
export const SAVED_MS = 6000;
export const COPIED_MS = 1800;

const failure = (error: unknown, fallback: string): string =>
  typeof error === "string" && error.trim() !== "" ? error : fallback;

export function base64(bytes: Uint8Array): string {
  let binary = "";
  // In slices: String.fromCharCode takes its arguments on the stack.
  for (let i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

function download(bytes: Uint8Array, name: string, type: string): void {
  const url = URL.createObjectURL(new Blob([bytes as Uint8Array<ArrayBuffer>], { type }));
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

const FILE_TEXTS = {
  docx: {
    making: "Đang tạo file Word…",
    saved: "Đã lưu file Word",
    downloaded: "Đã tải file Word",
    failed: "Không xuất được file Word",
    type: "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
  },
  md: {
    making: "Đang tạo file Markdown…",
    saved: "Đã lưu file Markdown",
    downloaded: "Đã tải file Markdown",
    failed: "Không xuất được file Markdown",
    type: "text/markdown",
  },
} as const;

async function encode(format: "docx" | "md", report: Report): Promise<Uint8Array> {
  if (format === "md") return new TextEncoder().encode(reportMarkdown(report));
  const { wordBytes } = await import("./word");
  return wordBytes(report);
}

/** Word or Markdown file of the report that `build` makes. */
export async function exportFile(format: "docx" | "md", build: () => Report, show: ShowStatus): Promise<void> {
  const texts = FILE_TEXTS[format];
  show({ text: texts.making, ms: null });
  try {
    const report = build();
    const bytes = await encode(format, report);
    const name = exportFileName(report.title, format);
    if (bridge.isDesktop) {
      const path = await bridge.saveExport(name, base64(bytes));
      show(path ? { text: texts.saved, path, ms: SAVED_MS } : null);
    } else {
      download(bytes, name, texts.type);
      show({ text: texts.downloaded, ms: STATUS_MS });
    }
  } catch (error) {
    show({ text: failure(error, texts.failed), ms: STATUS_MS });
  }
}

/** SubRip subtitles of the note's transcript. */
export async function exportSubtitles(note: Note, mode: SubtitleMode, show: ShowStatus): Promise<void> {
  try {
    const bytes = new TextEncoder().encode(subtitles(note, mode));
    const name = subtitleFileName(typeof note.title === "string" ? note.title : "", mode);
    if (bridge.isDesktop) {
      const path = await bridge.saveExport(name, base64(bytes));
      show(path ? { text: "Đã lưu phụ đề", path, ms: SAVED_MS } : null);
    } else {
      download(bytes, name, "application/x-subrip");
      show({ text: "Đã tải phụ đề", ms: STATUS_MS });
    }
  } catch (error) {
    show({ text: failure(error, "Không xuất được phụ đề"), ms: STATUS_MS });
  }
}

// ---- printing -----------------------------------------------------------------------------------------

export const PRINT_CLASS = "print-report";

// Attributes that only make sense for an element being edited.
const EDITING_ATTRIBUTES = /^(contenteditable|spellcheck|tabindex|role|translate|autocorrect|autocapitalize|aria-.*)$/i;

function withoutEditing(source: Element): Element {
  const copy = source.cloneNode(true) as Element;
  for (const el of [copy, ...copy.querySelectorAll("*")])
    for (const name of el.getAttributeNames()) if (EDITING_ATTRIBUTES.test(name)) el.removeAttribute(name);
  return copy;
}

/**
 * Puts the printable form of the report into the page as its one "print-report" article. With the
 * note's rendered summary (or the open document's body) on screen, the print keeps its look;
 * otherwise it is the report's HTML form.
 */
export function renderPrintArticle(report: Report, shown: Element | null, box: "summary" | "document"): HTMLElement {
  const article = document.createElement("article");
  article.className = PRINT_CLASS;
  if (shown && (shown.textContent ?? "").trim() !== "") {
    const themed = document.createElement("div");
    themed.className = "print-themed";
    themed.innerHTML = `<header><h1>${escapeHtml(report.title)}</h1><p>${escapeHtml(report.meta.join(" · "))}</p></header>`;
    const content = document.createElement("div");
    content.className = box === "summary" ? "print-summary" : "print-document";
    content.appendChild(withoutEditing(shown));
    themed.appendChild(content);
    if (report.transcript.length > 0) {
      const section = document.createElement("section");
      section.className = "print-transcript";
      section.innerHTML = transcriptHtml(report.transcript);
      themed.appendChild(section);
    }
    article.appendChild(themed);
  } else {
    article.innerHTML = reportHtml(report);
  }
  for (const old of document.querySelectorAll(`article.${PRINT_CLASS}`)) old.remove();
  document.body.appendChild(article);
  return article;
}

// The article must be laid out before the page is printed.
const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

/** A PDF file (in the application) or the print dialog, of the article just rendered. */
export async function printOrSave(mode: "pdf" | "print", title: string, show: ShowStatus): Promise<void> {
  await nextFrame();
  await nextFrame();
  if (mode === "pdf" && bridge.isDesktop) {
    show({ text: "Đang tạo file PDF…", ms: null });
    try {
      const path = await bridge.savePdf(exportFileName(title, "pdf"));
      show(path ? { text: "Đã lưu file PDF", path, ms: SAVED_MS } : null);
    } catch (error) {
      show({ text: failure(error, "Không tạo được file PDF"), ms: STATUS_MS });
    }
    return;
  }
  try {
    if (bridge.isDesktop) await bridge.printPage();
    else window.print();
  } catch {
    show({ text: "Không mở được hộp thoại in", ms: STATUS_MS });
  }
}

// ---- clipboard ----------------------------------------------------------------------------------------

function writePlain(plain: string): Promise<boolean> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (typeof clipboard?.writeText !== "function") return Promise.resolve(false);
  try {
    return clipboard.writeText(plain).then(
      () => true,
      () => false,
    );
  } catch {
    return Promise.resolve(false);
  }
}

/**
 * Writes HTML and plain text, or the plain text alone where the clipboard takes one format. The web
 * view refuses clipboard writes outside a user gesture, so this must be called from the click
 * handler itself, before anything is awaited.
 */
export function copyToClipboard(html: string, plain: string): Promise<boolean> {
  const clipboard = typeof navigator === "undefined" ? undefined : navigator.clipboard;
  if (typeof clipboard?.write !== "function" || typeof ClipboardItem === "undefined") return writePlain(plain);
  let written: Promise<void>;
  try {
    written = clipboard.write([
      new ClipboardItem({
        "text/html": new Blob([html], { type: "text/html" }),
        "text/plain": new Blob([plain], { type: "text/plain" }),
      }),
    ]);
  } catch (error) {
    written = Promise.reject(error);
  }
  return written.then(
    () => true,
    () => writePlain(plain),
  );
}
