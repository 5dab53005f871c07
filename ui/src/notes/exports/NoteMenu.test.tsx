import { act, type ComponentProps } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Note, NoteDocument } from "../../lib/note-record";
import type { FakeShell } from "../../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../../test-support";
import type NoteMenuType from "./NoteMenu";

type Props = ComponentProps<typeof NoteMenuType>;

let fake: FakeShell | undefined;
let shown: Mounted | undefined;
let NoteMenu: typeof NoteMenuType;

async function load(plain = false) {
  fake = await freshPage(plain);
  NoteMenu = (await import("./NoteMenu")).default;
}

afterEach(() => {
  shown?.unmount();
  shown = undefined;
  fake?.uninstall();
  document.querySelectorAll("article.print-report, .summary-editor-body").forEach((e) => e.remove());
  vi.unstubAllGlobals();
});

const segment = (id: string, startedAt: number, cleanText: string) => ({
  id,
  timestamp: new Date(Date.UTC(2025, 2, 4, 2, 0, startedAt)).toISOString(),
  startedAt: Date.UTC(2025, 2, 4, 2, 0, startedAt) / 1000,
  endedAt: Date.UTC(2025, 2, 4, 2, 0, startedAt + 2) / 1000,
  audioSource: "microphone",
  rawText: cleanText,
  cleanText,
});

const baseNote = (over: Partial<Note> = {}): Note => ({
  id: "n1",
  title: "Họp: Q3/2025?",
  createdAt: "2025-03-04T02:00:00.000Z",
  updatedAt: "2025-03-04T03:00:00.000Z",
  duration: 600,
  groupID: "g1",
  summary: "",
  summaryMarkdown: "## Ý chính\n\n- **Chốt** ngày *thứ Hai* [09:05](#t=s1)",
  transcript: "",
  transcriptSegments: [segment("s1", 0, "Chào cả nhà"), segment("s2", 5, "Bắt đầu nhé")],
  ...over,
});

const props = (over: Partial<Props> = {}): Props => ({
  note: baseNote(),
  folderName: "Dự án",
  folders: [
    { id: "g1", name: "Dự án" },
    { id: "g2", name: "Cá nhân" },
  ],
  currentFolderId: "g1",
  onMove: () => {},
  ...over,
});

async function show(over: Partial<Props> = {}) {
  const p = props(over);
  shown = await mount(<NoteMenu {...p} />);
  return p;
}
async function rerender(over: Partial<Props>) {
  await act(async () => shown!.root.render(<NoteMenu {...props(over)} />));
}

const menuButton = () => document.querySelector<HTMLButtonElement>(".note-menu-button")!;
const menu = () => document.querySelector<HTMLElement>(".note-menu");
const item = (label: string) => byText<HTMLButtonElement>(document, ".note-menu-label", label)?.closest("button") ?? undefined;
const hintOf = (label: string) => item(label)?.querySelector(".note-menu-hint")?.textContent;
const status = () => document.querySelector(".note-menu-status")?.textContent ?? "";
const decoded = (call: { args: Record<string, unknown> }) => Buffer.from(call.args.data as string, "base64");
const callsOf = (command: string) => fake!.calls.filter((c) => c.command === command);

async function openExport() {
  await click(menuButton());
  await click(item("Xuất"));
}

describe("main menu", () => {
  beforeEach(() => load());

  it.each([
    {
      name: "summary",
      over: {},
      copy: "Giữ định dạng: dán vào Gmail, Google Docs, Notion…",
      exportHint: "Bản tóm tắt ra Word, PDF, Markdown",
      disabled: false,
      folder: "Dự án",
    },
    {
      name: "document being written",
      over: { document: { id: "d", kind: "post", markdown: "x", createdAt: "" }, unavailable: "Đợi AI viết xong", folderName: null },
      copy: "Đợi AI viết xong",
      exportHint: "Tài liệu ra Word, PDF, Markdown",
      disabled: true,
      folder: "Chưa xếp thư mục",
    },
  ])("$name: hints and availability", async ({ over, copy, exportHint, disabled, folder }) => {
    await show(over);
    expect(menuButton().title).toBe("Copy, xuất file, thư mục");
    expect(menuButton().textContent).toBe("Thêm");
    await click(menuButton());
    expect(hintOf("Sao chép nội dung")).toBe(copy);
    expect(hintOf("Xuất")).toBe(exportHint);
    expect(hintOf("Chuyển vào thư mục")).toBe(folder);
    expect(item("Sao chép nội dung")!.disabled).toBe(disabled);
    expect(item("Xuất")!.disabled).toBe(disabled);
    expect(item("Chuyển vào thư mục")!.disabled).toBe(false);
  });

  it("moves the note into a folder, the current one checked", async () => {
    const onMove = vi.fn();
    await show({ onMove });
    await click(menuButton());
    await click(item("Chuyển vào thư mục"));
    const labels = [...menu()!.querySelectorAll("button")].map((b) => [b.textContent, b.getAttribute("aria-checked")]);
    expect(labels).toEqual([
      ["Chuyển vào thư mục", null],
      ["Không thư mục", "false"],
      ["Dự án", "true"],
      ["Cá nhân", "false"],
    ]);
    await click(item("Không thư mục"));
    expect(onMove).toHaveBeenCalledWith(null);
    expect(menu()).toBeNull();
  });

  it.each([
    ["Escape", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }))],
    ["a press outside", () => document.body.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true }))],
  ])("closes on %s", async (_, act_) => {
    await show();
    await click(menuButton());
    await act(async () => act_());
    expect(menu()).toBeNull();
  });

  it("closes when the note or the document changes", async () => {
    await show();
    await click(menuButton());
    await rerender({ note: baseNote({ id: "n2" }) });
    expect(menu()).toBeNull();
    await click(menuButton());
    await rerender({ note: baseNote({ id: "n2" }), document: { id: "d", kind: "post", markdown: "x", createdAt: "" } });
    expect(menu()).toBeNull();
  });
});

describe("export menu", () => {
  beforeEach(() => load());

  it("lists the formats with the application's hints and the subtitle section", async () => {
    await show();
    await openExport();
    const labels = [...menu()!.querySelectorAll(".note-menu-label")].map((l) => l.textContent);
    expect(labels).toEqual(["Word (.docx)", "PDF", "Markdown (.md)", "In…", "Phụ đề tiếng gốc", "Phụ đề tiếng Việt", "Phụ đề song ngữ"]);
    expect(hintOf("Word (.docx)")).toBe("Chỉnh sửa, gửi duyệt biên bản");
    expect(hintOf("PDF")).toBe("Bản chốt để gửi, không sửa được");
    expect(hintOf("Markdown (.md)")).toBe("Đăng blog, Notion, GitHub");
    expect(hintOf("In…")).toBe("Gửi tới máy in");
    expect(menu()!.textContent).toContain("PHỤ ĐỀ (.SRT)");
    expect(menu()!.textContent).toContain("Kèm transcript gốc");
  });

  const translated = { translations: [{ entryIds: ["s1"], text: "Hello all" }] };
  it.each([
    { name: "a note with segments but no translation", over: {}, section: true, translatedOn: false },
    { name: "a note with a translation", over: { note: baseNote(translated) }, section: true, translatedOn: true },
    { name: "a blank translation", over: { note: baseNote({ translations: [{ entryIds: ["s1"], text: "  " }] }) }, section: true, translatedOn: false },
    { name: "an open document", over: { document: { id: "d", kind: "meeting", markdown: "# T", createdAt: "" } }, section: false },
    { name: "the demo note", over: { note: baseNote({ id: "demo", isDemo: true }) }, section: false },
    { name: "no segments", over: { note: baseNote({ transcriptSegments: [], transcript: "a\nb" }) }, section: false },
  ])("subtitle section for $name", async ({ over, section, translatedOn }) => {
    await show(over as Partial<Props>);
    await openExport();
    expect(!!item("Phụ đề tiếng gốc")).toBe(section);
    if (!section) return;
    expect(item("Phụ đề tiếng gốc")!.disabled).toBe(false);
    for (const label of ["Phụ đề tiếng Việt", "Phụ đề song ngữ"]) {
      expect(item(label)!.disabled).toBe(!translatedOn);
      expect(item(label)!.title).toBe(translatedOn ? "" : "Ghi chú này chưa có bản dịch gắn với thời gian nói");
    }
    expect(hintOf("Phụ đề tiếng Việt")).toBe(translatedOn ? "Bản dịch, đúng thời điểm nói" : "Chưa có bản dịch theo thời gian");
  });

  it("offers the transcript box only when the note has a transcript", async () => {
    await show({ note: baseNote({ transcriptSegments: [], transcript: " " }) });
    await openExport();
    expect(menu()!.querySelector<HTMLInputElement>("input[type=checkbox]")!.disabled).toBe(true);
  });
});

describe("files", () => {
  beforeEach(() => load());

  it("saves the Markdown file through the save dialog and reveals it", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      await show();
      await openExport();
      await click(item("Markdown (.md)"));
      expect(menu()).toBeNull();
      expect(status()).toBe("Đang tạo file Markdown…");
      expect(menuButton().disabled).toBe(true);
      const [save] = callsOf("save_export");
      expect(save.args.fileName).toBe("Họp Q3 2025.md");
      const text = decoded(save).toString("utf8");
      expect(text).toMatch(/^# Họp: Q3\/2025\?\n\n_.*2025 · 10 phút · Nhóm: Dự án_\n\n## Ý chính\n\n- \*\*Chốt\*\* ngày \*thứ Hai\*\n$/);
      await act(async () => save.resolve("/home/u/Họp Q3 2025.md"));
      await flush();
      expect(status()).toBe("Đã lưu file MarkdownMở thư mục chứa file");
      expect(menuButton().disabled).toBe(false);
      await click(byText(document, "button", "Mở thư mục chứa file"));
      expect(callsOf("reveal_file").map((c) => c.args)).toEqual([{ path: "/home/u/Họp Q3 2025.md" }]);
      await act(async () => vi.advanceTimersByTime(5_900));
      expect(status()).not.toBe("");
      await act(async () => vi.advanceTimersByTime(200));
      expect(status()).toBe("");
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    { answer: null, error: undefined, status: "" },
    { answer: undefined, error: "Không lưu được file: đĩa đầy", status: "Không lưu được file: đĩa đầy" },
    { answer: undefined, error: new Error("x"), status: "Không xuất được file Markdown" },
  ])("a save answered $answer / failing with $error shows “$status”", async ({ answer, error, status: text }) => {
    await show();
    await openExport();
    await click(item("Markdown (.md)"));
    const [save] = callsOf("save_export");
    await act(async () => (error === undefined ? save.resolve(answer) : save.reject(error)));
    await flush();
    expect(status()).toBe(text);
  });

  it("saves a Word file whose transcript section follows the box", async () => {
    await show();
    for (const withBox of [false, true]) {
      await openExport();
      if (withBox) await click(menu()!.querySelector("input[type=checkbox]"));
      await click(item("Word (.docx)"));
      await vi.waitFor(() => expect(callsOf("save_export").length).toBe(withBox ? 2 : 1), { timeout: 30_000 });
      const save = callsOf("save_export").at(-1)!;
      expect(save.args.fileName).toBe("Họp Q3 2025.docx");
      const bytes = decoded(save);
      expect(bytes.subarray(0, 2).toString()).toBe("PK");
      const { inflateRawSync } = await import("node:zlib");
      // The body's entry is compressed; find it by name and read it.
      const at = bytes.indexOf("word/document.xml");
      const size = bytes.readUInt32LE(at - 12);
      const start = at + bytes.readUInt16LE(at - 4) + bytes.readUInt16LE(at - 2);
      const xml = inflateRawSync(bytes.subarray(start, start + size)).toString("utf8");
      expect(xml).toContain("Chốt");
      expect(xml.includes("Transcript gốc")).toBe(withBox);
      expect(xml.includes("Chào cả nhà")).toBe(withBox);
      await act(async () => save.resolve("/tmp/x.docx"));
      await flush();
      expect(status()).toContain("Đã lưu file Word");
    }
  });

  it("saves subtitles named after the mode", async () => {
    await show({ note: baseNote({ title: "A/B", translations: [{ entryIds: ["s1"], text: "Xin chào" }] }) });
    await openExport();
    await click(item("Phụ đề tiếng Việt"));
    const [save] = callsOf("save_export");
    expect(save.args.fileName).toBe("A B - tieng-viet.srt");
    expect(decoded(save).toString("utf8")).toBe(
      "1\n00:00:00,000 --> 00:00:02,000\nXin chào\n\n2\n00:00:05,000 --> 00:00:07,000\nBắt đầu nhé\n",
    );
    await act(async () => save.resolve("/tmp/A B - tieng-viet.srt"));
    await flush();
    expect(status()).toBe("Đã lưu phụ đềMở thư mục chứa file");
  });
});

describe("PDF and print", () => {
  beforeEach(() => load());

  function editorOnScreen(html: string) {
    const el = document.createElement("div");
    el.className = "tiptap ProseMirror summary-editor-body";
    el.setAttribute("contenteditable", "true");
    el.setAttribute("spellcheck", "false");
    el.setAttribute("aria-label", "Nội dung tóm tắt");
    el.setAttribute("role", "textbox");
    el.innerHTML = html;
    document.body.appendChild(el);
  }

  it("prints a copy of the shown summary, without editing attributes, then saves the PDF", async () => {
    editorOnScreen('<h2>Ý chính</h2><ul><li><p>Chốt <a href="#t=s1">09:05</a></p></li></ul>');
    await show();
    await openExport();
    await click(menu()!.querySelector("input[type=checkbox]"));
    await click(item("PDF"));
    await vi.waitFor(() => expect(callsOf("save_pdf").length).toBe(1), { timeout: 30_000 });
    const articles = document.querySelectorAll("article.print-report");
    expect(articles.length).toBe(1);
    const article = articles[0];
    expect(article.querySelector(".print-themed header h1")!.textContent).toBe("Họp: Q3/2025?");
    const copy = article.querySelector(".print-summary .summary-editor-body")!;
    expect(copy.getAttributeNames().sort()).toEqual(["class"]);
    expect(copy.querySelector('a[href="#t=s1"]')).not.toBeNull();
    expect(article.querySelector(".print-transcript")!.textContent).toContain("Chào cả nhà");
    expect(status()).toBe("Đang tạo file PDF…");
    expect(callsOf("save_pdf")[0].args).toEqual({ fileName: "Họp Q3 2025.pdf" });
    await act(async () => callsOf("save_pdf")[0].resolve(null));
    await flush();
    expect(status()).toBe("");
  });

  it("prints a copy of the open document's rendered body, titled after the document", async () => {
    editorOnScreen("<h2>Ý chính</h2><p>tóm tắt</p>");
    const body = document.createElement("div");
    body.className = "documents-rendered";
    body.innerHTML = "<h1>Bài đăng</h1><p>Nội dung bài</p>";
    document.body.appendChild(body);
    try {
      await show({ document: { id: "d", kind: "post", markdown: "# Bài đăng\n\nNội dung bài", createdAt: "" } });
      await openExport();
      await click(item("PDF"));
      await vi.waitFor(() => expect(callsOf("save_pdf").length).toBe(1), { timeout: 30_000 });
      const article = document.querySelector("article.print-report")!;
      expect(article.querySelector("header h1")!.textContent).toBe("Bài đăng");
      expect(article.querySelector("header p")!.textContent).toMatch(/^Bài đăng MXH · /);
      expect(article.querySelector(".print-document")!.textContent).toBe("Bài đăngNội dung bài");
      expect(article.querySelector(".print-summary")).toBeNull();
      expect(callsOf("save_pdf")[0].args).toEqual({ fileName: "Bài đăng.pdf" });
    } finally {
      body.remove();
    }
  });

  it("prints the HTML form when nothing is shown, replacing the earlier article, through print_page", async () => {
    await show({ note: baseNote({ summaryMarkdown: "", title: "" }) });
    for (let i = 0; i < 2; i++) {
      await openExport();
      await click(item("In…"));
      await vi.waitFor(() => expect(callsOf("print_page").length).toBe(i + 1), { timeout: 30_000 });
      // The button waits for the dialog to close.
      expect(menuButton().disabled).toBe(true);
      if (i === 0) {
        await act(async () => callsOf("print_page")[0].resolve(null));
        await flush();
      }
    }
    const articles = document.querySelectorAll("article.print-report");
    expect(articles.length).toBe(1);
    expect(articles[0].innerHTML).toMatch(/^<h1>Chưa có tiêu đề<\/h1><p><em>.*<\/em><\/p><p>Chưa có nội dung tóm tắt\.<\/p>$/);
    await act(async () => callsOf("print_page")[1].reject("WebKit error"));
    await flush();
    expect(status()).toBe("Không mở được hộp thoại in");
  });

  it.each([
    ["Không tạo được file PDF", "Không tạo được file PDF"],
    [{ odd: true }, "Không tạo được file PDF"],
    ["Không lưu được file: quyền", "Không lưu được file: quyền"],
  ])("a failed PDF (%j) shows “%s”", async (error, text) => {
    await show();
    await openExport();
    await click(item("PDF"));
    await vi.waitFor(() => expect(callsOf("save_pdf").length).toBe(1), { timeout: 30_000 });
    await act(async () => callsOf("save_pdf")[0].reject(error));
    await flush();
    expect(status()).toBe(text);
  });
});

describe("copy", () => {
  beforeEach(() => load());

  class FakeItem {
    constructor(public parts: Record<string, Blob>) {}
  }

  it("writes HTML and plain text inside the click, before awaiting anything", async () => {
    const write = vi.fn<(items: FakeItem[]) => Promise<void>>(() => Promise.resolve());
    vi.stubGlobal("ClipboardItem", FakeItem);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { write, writeText: vi.fn() } });
    await show();
    await click(menuButton());
    act(() => item("Sao chép nội dung")!.click());
    // Synchronously, in the click: the web view's clipboard needs the user's gesture.
    expect(write).toHaveBeenCalledTimes(1);
    await flush();
    const parts = write.mock.calls[0][0][0].parts;
    const html = await parts["text/html"].text();
    const plain = await parts["text/plain"].text();
    expect(html).toMatch(/^<h1>Họp: Q3\/2025\?<\/h1><p><em>.*<\/em><\/p><h2>Ý chính<\/h2><ul><li><strong>Chốt<\/strong> ngày thứ Hai<\/li><\/ul>$/);
    expect(plain).toMatch(/^Họp: Q3\/2025\?\n\n.*2025.*\n\n## Ý chính\n\n- \*\*Chốt\*\* ngày \*thứ Hai\*$/);
    expect(status()).toBe("Đã copy");
    expect(menu()).toBeNull();
  });

  it.each([
    { name: "write refused, plain text taken", write: false, writeText: true, expected: "Đã copy" },
    { name: "nothing taken", write: false, writeText: false, expected: "Không copy được" },
  ])("$name", async ({ write, writeText, expected }) => {
    vi.stubGlobal("ClipboardItem", FakeItem);
    const plainWrites: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: {
        write: () => (write ? Promise.resolve() : Promise.reject(new DOMException("denied", "NotAllowedError"))),
        writeText: (t: string) => (plainWrites.push(t), writeText ? Promise.resolve() : Promise.reject(new Error("no"))),
      },
    });
    const doc: NoteDocument = { id: "d", kind: "post", markdown: "# Bài\n\nNội dung", createdAt: "" };
    await show({ document: doc });
    await click(menuButton());
    await click(item("Sao chép nội dung"));
    await flush();
    expect(plainWrites).toEqual(["# Bài\n\nNội dung"]);
    expect(status()).toBe(expected);
  });
});

describe("outside the application", () => {
  beforeEach(() => load(true));

  it("offers no print item, hints at the browser's dialog and downloads files", async () => {
    const created: Blob[] = [];
    vi.spyOn(URL, "createObjectURL").mockImplementation((b) => (created.push(b as Blob), "blob:x"));
    vi.spyOn(URL, "revokeObjectURL").mockImplementation(() => {});
    const clicked: string[] = [];
    vi.spyOn(HTMLAnchorElement.prototype, "click").mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push(this.download);
    });
    await show();
    await openExport();
    expect(item("In…")).toBeUndefined();
    expect(hintOf("PDF")).toBe("Chọn \"Lưu dưới dạng PDF\" khi in");
    await click(item("Markdown (.md)"));
    await flush();
    expect(clicked).toEqual(["Họp Q3 2025.md"]);
    expect(created[0].type).toBe("text/markdown");
    expect(await created[0].text()).toContain("## Ý chính");
    expect(status()).toBe("Đã tải file Markdown");
  });
});
