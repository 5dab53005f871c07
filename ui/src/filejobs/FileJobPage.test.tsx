import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { NoteDocuments, WriterStatus } from "../ai";
import type { Note, TranscriptSegment } from "../lib/note-record";
import type { AudioFile } from "../shell/records";
import { byText, click, mount, type Mounted } from "../test-support";
import { idleState } from "./controller";
import FileJobPage from "./FileJobPage";
import type { FileJobPageModel, FileJobView } from "./page-model";
import { PURPOSES, type Purpose } from "./purpose";

let page: Mounted | undefined;
afterEach(() => {
  page?.unmount();
  page = undefined;
});

const SUMMARY = PURPOSES[1].purpose;
const SCRIPT_ONLY = PURPOSES[0].purpose;
const MEETING = PURPOSES[2].purpose;
const CUSTOM = PURPOSES[6].purpose;

const FILE: AudioFile = { path: "/home/an/Họp nhóm.m4a", name: "Họp nhóm.m4a", size: 3_565_158, durationSeconds: 20.02, modifiedMs: 1 };
const LINK_FILE: AudioFile = { ...FILE, path: "/cache/links/Bài giảng 1.m4a", name: "Bài giảng 1.m4a", size: 10_000, sourceUrl: "https://www.example.edu/talks/1" };

function job(changes: Partial<FileJobView> = {}): FileJobView {
  return {
    ...idleState({ ...SUMMARY }),
    pick: vi.fn(async () => undefined),
    fetchLink: vi.fn(async () => undefined),
    cancelLink: vi.fn(),
    start: vi.fn(async () => undefined),
    cancel: vi.fn(),
    reset: vi.fn(),
    setLanguage: vi.fn(),
    setTranslate: vi.fn(),
    setFollowUp: vi.fn(),
    downloadTranscript: vi.fn(async () => null),
    downloadSubtitles: vi.fn(async () => null),
    download: vi.fn(async () => undefined),
    ...changes,
  };
}

function documents(statuses: Record<string, WriterStatus> = {}): NoteDocuments {
  return { statuses, write: vi.fn(), save: vi.fn(), remove: vi.fn(), dismiss: vi.fn() };
}

function model(fileJob: FileJobView, more: Partial<FileJobPageModel> = {}): FileJobPageModel {
  return { fileJob, notes: [], noteDocuments: documents(), account: { configured: true, email: "an@example.vn", balanceSeconds: 3_600 }, ...more };
}

const openNote = vi.fn();
async function show(m: FileJobPageModel) {
  if (!page) page = await mount(<FileJobPage model={m} openNote={openNote} />);
  else await act(async () => page!.root.render(<FileJobPage model={m} openNote={openNote} />));
}

const text = () => (page!.container.textContent ?? "").replace(/\s+/g, " ");
const buttons = () => [...page!.container.querySelectorAll("button")].map((b) => b.textContent?.trim());
const button = (label: string) => byText<HTMLButtonElement>(page!.container, "button", label);

async function typeLink(value: string) {
  const input = page!.container.querySelector<HTMLInputElement>("input[aria-label='Link']")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

const segment = (id: string, startedAt: number, cleanText: string, speaker: string | null = null): TranscriptSegment => ({
  id,
  timestamp: new Date(startedAt * 1000).toISOString(),
  startedAt,
  endedAt: startedAt + 2,
  audioSource: "file",
  rawText: cleanText,
  cleanText,
  speaker,
});

const STARTED = Date.parse("2026-12-17T08:00:00Z");
const PREVIEW = {
  segments: [segment("file-1", STARTED / 1000 + 1.5, "Good morning everyone.", "Người nói 1"), segment("file-2", STARTED / 1000 + 65, "Let us begin.", "Người nói 2")],
  translations: [{ entryIds: ["file-1"], translatedText: "Chào buổi sáng mọi người." }],
  createdAt: new Date(STARTED).toISOString(),
};

function savedNote(changes: Partial<Note> = {}): Note {
  return {
    id: "n1",
    title: "Họp nhóm",
    groupID: null,
    source: "file",
    createdAt: PREVIEW.createdAt,
    updatedAt: PREVIEW.createdAt,
    duration: 20,
    summary: "TÓM TẮT NHANH\nHọp đầu tuần.",
    transcriptSegments: PREVIEW.segments,
    translations: [{ entryIds: ["file-1"], text: "Chào buổi sáng mọi người." }],
    transcript: "08:00 · File ghi âm: Good morning everyone.",
    ...changes,
  } as Note;
}

describe("file and link page, before a file", () => {
  it("offers the file button, the link form and the seven purposes", async () => {
    await show(model(job()));
    expect(page!.container.querySelector(".eyebrow")?.textContent).toBe("RECORDING TO NOTES");
    expect(page!.container.querySelector("h1")?.textContent).toBe("Dịch file hoặc link");
    expect(text()).toContain("Chọn file ghi âm, video cuộc họp, hoặc dán link video. Quorvane chép lời, phân biệt người nói, dịch sang tiếng Việt và tóm tắt thành ghi chú, rẻ hơn ghi trực tiếp.");
    expect(text()).toContain("MP3, M4A, WAV, MP4, MOV… · tối đa 500 MB và 5 giờ");
    expect(text()).toContain("hoặc dán link");
    expect(page!.container.querySelector("input[aria-label='Link']")?.getAttribute("placeholder")).toBe("Link YouTube, bài giảng, podcast hoặc file âm thanh…");
    const chips = [...page!.container.querySelectorAll(".file-purpose .file-chip")].map((c) => [c.textContent, c.getAttribute("aria-pressed")]);
    expect(chips).toEqual(PURPOSES.map((p) => [p.label, String(p.label === "Tóm tắt")]));
    expect(page!.container.querySelector("textarea")).toBeNull();
    const j = model(job()).fileJob!;
    await show(model(j));
    await click(page!.container.querySelector(".file-pick"));
    expect(j.pick).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["https://youtu.be/abc", SUMMARY, true],
    ["  http://127.0.0.1:8000/media/talk  ", SUMMARY, true],
    ["https://localhost/talk", SUMMARY, false],
    ["youtube.com/watch?v=1", SUMMARY, false],
    ["https://you tube.com/x", SUMMARY, false],
    ["https://youtu.be/abc", { ...CUSTOM, instruction: "  " }, false],
    ["https://youtu.be/abc", { ...CUSTOM, instruction: "Viết kịch bản" }, true],
  ])("the link %j with purpose %j: Bắt đầu enabled %s", async (link, followUp: Purpose, enabled) => {
    const j = job({ followUp });
    await show(model(j));
    await typeLink(link);
    const start = button("Bắt đầu")!;
    expect(start.disabled).toBe(!enabled);
    await click(start);
    expect(j.fetchLink).toHaveBeenCalledTimes(enabled ? 1 : 0);
    if (enabled) expect(j.fetchLink).toHaveBeenCalledWith(link.trim());
  });

  it.each([
    [CUSTOM, "Bạn muốn AI làm gì với nội dung này? Ví dụ: liệt kê 10 bài học rút ra kèm ví dụ, viết thành kịch bản video 1 phút…", false],
    [MEETING, "Yêu cầu thêm cho AI (không bắt buộc): giọng văn, độ dài, người đọc, phần cần tập trung…", false],
    [SCRIPT_ONLY, null, true],
    [SUMMARY, null, false],
  ])("purpose %j: instruction placeholder %j, subtitles note %s", async (followUp, placeholder, note) => {
    await show(model(job({ followUp })));
    const field = page!.container.querySelector("textarea");
    expect(field?.getAttribute("placeholder") ?? null).toBe(placeholder);
    if (field) expect(field.maxLength).toBe(2000);
    expect(text().includes("Chỉ chép lời và dịch, không tóm tắt. Xong là tải được phụ đề gốc, tiếng Việt hoặc song ngữ.")).toBe(note);
  });

  it("a chip sets the purpose, keeping the instruction between kinds", async () => {
    const j = job({ followUp: { ...MEETING, instruction: "ngắn gọn" } });
    await show(model(j));
    await click(button("Bài đăng MXH"));
    await click(button("Chỉ lấy phụ đề (SRT)"));
    expect(j.setFollowUp).toHaveBeenNthCalledWith(1, { kind: "post", instruction: "ngắn gọn", scriptOnly: false });
    expect(j.setFollowUp).toHaveBeenNthCalledWith(2, { kind: null, instruction: "", scriptOnly: true });
  });

  it("shows a failed link download under the link form", async () => {
    await show(model(job({ phase: "error", error: "Link này không có âm thanh." })));
    expect(page!.container.querySelector(".file-start [role='alert']")?.textContent).toBe("Link này không có âm thanh.");
  });
});

describe("file and link page, fetching a link", () => {
  it.each([
    [null, "Đang đọc link…", "Chỉ lấy phần âm thanh, không tải video.", null],
    [{ stage: "preparing", percent: 0 }, "Đang chuẩn bị cho lần đầu dùng link…", "Chỉ một lần, khoảng 35 MB.", null],
    [{ stage: "preparing", percent: 42 }, "Đang chuẩn bị cho lần đầu dùng link…", "Chỉ một lần, khoảng 35 MB · 42%.", "42"],
    [{ stage: "downloading", percent: 0 }, "Đang đọc link…", "Chỉ lấy phần âm thanh, không tải video.", null],
    [{ stage: "downloading", percent: 55 }, "Đang lấy âm thanh…", "55%", "55"],
  ])("progress %j: %s / %s", async (linkProgress, title, hint, bar) => {
    const fetching = job({ phase: "fetching", linkProgress, followUp: { ...MEETING }, link: "https://www.example.edu/talks/1" });
    await show(model(fetching));
    expect(page!.container.querySelector(".file-pick")).toBeNull();
    expect(page!.container.querySelector(".file-fetching .file-name")?.textContent).toBe("example.edu");
    expect(page!.container.querySelector(".file-fetching .file-meta")?.textContent).toBe("Biên bản họp · https://www.example.edu/talks/1");
    expect(page!.container.querySelector(".file-fetching .file-state-line")?.textContent).toBe(title);
    expect(page!.container.querySelector(".file-fetching .file-hint")?.textContent).toBe(hint);
    expect(page!.container.querySelector("[role='progressbar']")?.getAttribute("aria-valuenow") ?? null).toBe(bar);
    await click(button("Hủy"));
    expect(fetching.cancelLink).toHaveBeenCalledTimes(1);
  });
});

describe("file and link page, the fetched link's card", () => {
  it("names the controller's link, not one typed earlier on the page", async () => {
    await show(model(job({ followUp: { ...MEETING } })));
    await typeLink("https://typed.example.org/a");
    await click(button("Bắt đầu"));
    await show(model(job({ phase: "fetching", followUp: { ...MEETING }, link: "https://www.example.edu/talks/1" })));
    expect(page!.container.querySelector(".file-fetching .file-name")?.textContent).toBe("example.edu");
    expect(page!.container.querySelector(".file-fetching .file-meta")?.textContent).toBe("Biên bản họp · https://www.example.edu/talks/1");
  });

  it("shows only the fetching card while the fetched audio waits for the sign-in check", async () => {
    await show(model(job({ phase: "fetching", file: LINK_FILE, link: "https://www.example.edu/talks/1" })));
    expect(page!.container.querySelectorAll(".file-card")).toHaveLength(1);
    expect(page!.container.querySelector(".file-fetching")).not.toBeNull();
    expect(page!.container.querySelector(".file-chosen")).toBeNull();
    expect(buttons()).toEqual(["Hủy"]);
  });
});

describe("file and link page, a chosen file", () => {
  it("shows the file, the languages, the switch, the cost and the balance", async () => {
    const j = job({ phase: "picked", file: FILE });
    await show(model(j));
    expect(page!.container.querySelector(".file-chosen .file-name")?.textContent).toBe("Họp nhóm.m4a");
    expect(page!.container.querySelector(".file-chosen .file-meta")?.textContent).toBe("3.4 MB · 20 giây");
    const languages = [...page!.container.querySelectorAll(".file-option .file-chip")].map((c) => c.textContent);
    expect(languages).toEqual(["Tự động nhận diện → Tiếng Việt", "Tiếng Việt", "Tiếng Anh → Tiếng Việt", "Tiếng Trung → Tiếng Việt"]);
    expect(text()).toContain("NGÔN NGỮ TRONG FILE");
    expect(text()).toContain("Dịch sang tiếng Việt");
    expect(text()).toContain("Tiếng nước ngoài được dịch theo từng đoạn trong ghi chú.");
    expect(text()).toContain("CHI PHÍ ƯỚC TÍNH~1 phútBằng 1 phút ghi âm");
    expect(text()).toContain("SỐ DƯ60 phút");
    expect(text()).not.toContain("Số dư chưa đủ");
    expect(buttons()).toContain("Đổi file");
    await click(button("Tiếng Anh → Tiếng Việt"));
    expect(j.setLanguage).toHaveBeenCalledWith("en");
    await click(page!.container.querySelector(".translate-switch"));
    expect(j.setTranslate).toHaveBeenCalledWith(false);
    await click(button("Bắt đầu dịch"));
    expect(j.start).toHaveBeenCalledTimes(1);
    await click(button("Đổi file"));
    expect(j.pick).toHaveBeenCalledTimes(1);
  });

  it.each([
    [{ durationSeconds: 3 * 3600 + 1 }, 60 * 3600, "~181 phút", "Bằng 181 phút ghi âm", null, true],
    [{ durationSeconds: 18_001 }, 60 * 3600, "~301 phút", "Bằng 301 phút ghi âm", "File dài hơn 5 giờ. Hãy cắt nhỏ rồi thử lại.", false],
    [{ durationSeconds: 600 }, 599, "~10 phút", "Bằng 10 phút ghi âm", "Số dư chưa đủ cho file này.", true],
    [{ durationSeconds: null }, 59, "Tính theo thời lượng thực", "Trừ đúng thời lượng sau khi xử lý", null, true],
  ])("%j with balance %i s: %s, %s, warning %j, start %s", async (changes, balance, cost, below, warning, startable) => {
    await show(model(job({ phase: "picked", file: { ...FILE, ...changes } }), { account: { configured: true, email: null, balanceSeconds: balance } }));
    expect(page!.container.querySelector(".file-cost-box .file-cost-value")?.textContent).toBe(cost);
    expect(page!.container.querySelector(".file-cost-box .file-hint")?.textContent).toBe(below);
    expect(page!.container.querySelector(".file-warning")?.textContent ?? null).toBe(warning);
    expect(button("Bắt đầu dịch")!.disabled).toBe(!startable);
    if (changes.durationSeconds === null) expect(page!.container.querySelector(".file-chosen .file-meta")?.textContent).toBe("3.4 MB · chưa đọc được thời lượng");
  });

  it("without a known balance shows no balance; with Vietnamese no switch", async () => {
    await show(model(job({ phase: "picked", file: FILE, language: "vi" }), { account: null }));
    expect(text()).not.toContain("SỐ DƯ");
    expect(page!.container.querySelector(".translate-switch")).toBeNull();
  });

  it.each([
    [true, "Tiếng nước ngoài được dịch theo từng đoạn trong ghi chú."],
    [false, "Chỉ chép lời gốc, không dịch."],
  ])("translate %s: %s", async (translate, hint) => {
    await show(model(job({ phase: "picked", file: FILE, translate })));
    expect(page!.container.querySelector(".file-translate .file-hint")?.textContent).toBe(hint);
  });

  it("a failure shows its message and Thử lại", async () => {
    const j = job({ phase: "error", file: FILE, error: "Mất kết nối khi gửi file. Phút đã giữ được hoàn lại; hãy thử lại." });
    await show(model(j));
    expect(page!.container.querySelector(".file-options [role='alert']")?.textContent).toBe("Mất kết nối khi gửi file. Phút đã giữ được hoàn lại; hãy thử lại.");
    expect(button("Bắt đầu dịch")).toBeUndefined();
    await click(button("Thử lại"));
    expect(j.start).toHaveBeenCalledTimes(1);
  });

  it("audio from a link: its name without extension, its host, and Đổi link", async () => {
    const j = job({ phase: "picked", file: LINK_FILE });
    await show(model(j));
    expect(page!.container.querySelector(".file-chosen .file-name")?.textContent).toBe("Bài giảng 1");
    expect(page!.container.querySelector(".file-chosen .file-meta")?.textContent).toBe("example.edu · 10 KB · 20 giây");
    await click(button("Đổi link"));
    expect(j.reset).toHaveBeenCalledTimes(1);
  });
});

describe("file and link page, a running job", () => {
  it.each([
    ["uploading", SUMMARY, "Đang gửi file… 30%", true, false],
    ["processing", SUMMARY, "Đang chép lời và dịch…", true, true],
    ["summarizing", SUMMARY, "Đã có bản ghi · đang tóm tắt…", false, true],
    ["summarizing", SCRIPT_ONLY, "Đã có bản ghi · đang lưu…", false, true],
  ] as const)("%s (%j): %s, Hủy %s, resume hint %s", async (phase, followUp, line, cancel, resume) => {
    const j = job({ phase, file: FILE, progress: 30, followUp: { ...followUp } });
    await show(model(j));
    expect(page!.container.querySelector(".file-state .file-state-line")?.textContent).toBe(line);
    expect(text()).toContain("Thường xong nhanh hơn nhiều so với thời lượng file. Bạn có thể chuyển sang tab khác.");
    expect(text().includes("Nếu đóng app, Quorvane sẽ tiếp tục khi mở lại.")).toBe(resume);
    expect(buttons()).not.toContain("Đổi file");
    expect(page!.container.querySelector(".file-options")).toBeNull();
    if (cancel) {
      await click(button("Hủy"));
      expect(j.cancel).toHaveBeenCalledTimes(1);
    } else expect(button("Hủy")).toBeUndefined();
  });

  it("writing: the kind being written, and the document tab waiting for the writer", async () => {
    const statuses = { n1: { options: { kind: "meeting", length: "medium", instruction: "" } } };
    const j = job({ phase: "writing", file: FILE, followUp: { ...MEETING }, noteId: "n1", preview: PREVIEW });
    await show(model(j, { notes: [savedNote()], noteDocuments: documents(statuses) }));
    expect(page!.container.querySelector(".file-state .file-state-line")?.textContent).toBe("Đã lưu bản ghi · AI đang viết biên bản họp…");
    expect(text()).toContain("Xem bản ghi và tóm tắt ngay bên dưới trong lúc chờ.");
    const tabs = [...page!.container.querySelectorAll("[role='tab']")].map((t) => [t.textContent, t.getAttribute("aria-selected")]);
    expect(tabs).toEqual([
      ["Bản ghi · 2 câu", "false"],
      ["Tóm tắt", "false"],
      ["Biên bản họp", "true"],
    ]);
    expect(page!.container.querySelector("[role='tabpanel']")?.textContent).toBe("AI đang chuẩn bị viết…Bài viết sẽ hiện ở đây ngay khi AI bắt đầu viết.");
    const reading = { n1: { ...statuses.n1, progress: { stage: "reading" as const, done: 2, total: 5, text: "" } } };
    await show(model(j, { notes: [savedNote()], noteDocuments: documents(reading) }));
    expect(page!.container.querySelector("[role='tabpanel'] .file-state-line")?.textContent).toBe("AI đang đọc bản ghi 2/5 phần…");
  });
});

describe("file and link page, the saved note", () => {
  it("with a summary: the saved line, the charge, Tải về and Mở ghi chú", async () => {
    const j = job({ phase: "done", file: FILE, noteId: "n1", charged: 61, preview: PREVIEW });
    await show(model(j, { notes: [savedNote()] }));
    expect(page!.container.querySelector(".file-done-line")?.textContent).toBe("Đã lưu thành ghi chú");
    expect(text()).toContain("Đã trừ 2 phút");
    expect(page!.container.querySelector(".file-subtitles")).toBeNull();
    expect(buttons()).not.toContain("Đổi file");
    await click(button("Tải về"));
    expect(j.download).toHaveBeenCalledWith(savedNote());
    await click(button("Mở ghi chú"));
    expect(openNote).toHaveBeenCalledWith("n1");
    await click(button("Dịch file khác"));
    expect(j.reset).toHaveBeenCalledTimes(1);
    // The summary tab is the newest, so it shows first; the transcript tab lists each line.
    expect(page!.container.querySelector("[role='tab'][aria-selected='true']")?.textContent).toBe("Tóm tắt");
    expect(page!.container.querySelector("[role='tabpanel']")?.textContent).toBe("TÓM TẮT NHANH\nHọp đầu tuần.");
    await click(button("Bản ghi · 2 câu"));
    const lines = [...page!.container.querySelectorAll(".file-line")].map((l) =>
      [".file-line-time", ".file-line-speaker", ".file-line-text", ".file-line-translation"].map((s) => l.querySelector(s)?.textContent ?? null),
    );
    expect(lines).toEqual([
      ["0:01", "Người nói 1", "Good morning everyone.", "Chào buổi sáng mọi người."],
      ["1:05", "Người nói 2", "Let us begin.", null],
    ]);
  });

  it("without a summary: the subtitle files, vi and bilingual only with a translation", async () => {
    const j = job({ phase: "done", file: FILE, noteId: "n1", preview: PREVIEW, followUp: { ...SCRIPT_ONLY } });
    const note = savedNote({ summary: "" });
    await show(model(j, { notes: [note] }));
    expect(page!.container.querySelector(".file-done-line")?.textContent).toBe("Đã có bản ghi · tải phụ đề bên dưới");
    expect(text()).not.toContain("Đã trừ");
    const subtitles = [...page!.container.querySelectorAll<HTMLButtonElement>(".file-subtitle")];
    expect(subtitles.map((b) => [b.querySelector(".file-subtitle-label")?.textContent, b.disabled])).toEqual([
      ["Phụ đề tiếng gốc", false],
      ["Phụ đề tiếng Việt", false],
      ["Phụ đề song ngữ", false],
    ]);
    await click(subtitles[2]);
    expect(j.downloadSubtitles).toHaveBeenCalledWith(note, "bilingual");
    expect([...page!.container.querySelectorAll("[role='tab']")].map((t) => t.textContent)).toEqual(["Bản ghi · 2 câu"]);

    const untranslated = savedNote({ summary: "", translations: [] });
    await show(model(j, { notes: [untranslated] }));
    expect([...page!.container.querySelectorAll<HTMLButtonElement>(".file-subtitle")].map((b) => [b.disabled, b.querySelector(".file-hint")?.textContent])).toEqual([
      [false, "Lời nói như trong bản ghi"],
      [true, "Cần bật dịch sang tiếng Việt"],
      [true, "Cần bật dịch sang tiếng Việt"],
    ]);
  });

  it("a written document: named in the saved line and shown in its tab", async () => {
    const j = job({ phase: "done", file: FILE, noteId: "n1", preview: PREVIEW, followUp: { ...MEETING }, written: true, charged: 20 });
    const note = savedNote({ documents: [{ id: "d1", kind: "meeting", markdown: "# Biên bản\n\nĐã chốt lịch.", createdAt: PREVIEW.createdAt }] } as Partial<Note>);
    await show(model(j, { notes: [note] }));
    expect(page!.container.querySelector(".file-done-line")?.textContent).toBe("Đã lưu ghi chú và biên bản họp");
    expect(text()).toContain("Đã trừ 1 phút");
    expect(page!.container.querySelector("[role='tab'][aria-selected='true']")?.textContent).toBe("Biên bản họp");
    expect(page!.container.querySelector("[role='tabpanel'] h1")?.textContent).toBe("Biên bản");
  });

  it("a failed writing: the store's error and no document tab", async () => {
    const statuses = { n1: { options: { kind: "meeting", length: "medium", instruction: "" }, error: "Đã hết phút sử dụng" } };
    const j = job({ phase: "done", file: FILE, noteId: "n1", preview: PREVIEW, followUp: { ...MEETING } });
    await show(model(j, { notes: [savedNote()], noteDocuments: documents(statuses) }));
    expect(page!.container.querySelector(".file-done .file-error")?.textContent).toBe("AI chưa viết xong tài liệu: Đã hết phút sử dụng Mở ghi chú để thử lại.");
    expect(page!.container.querySelector(".file-done-line")?.textContent).toBe("Đã lưu thành ghi chú");
    expect([...page!.container.querySelectorAll("[role='tab']")].map((t) => t.textContent)).toEqual(["Bản ghi · 2 câu", "Tóm tắt"]);
  });

  it("a failed save of a download is said under the button", async () => {
    const j = job({ phase: "done", file: FILE, noteId: "n1", preview: PREVIEW, download: vi.fn(async () => Promise.reject("Không ghi được file")) });
    await show(model(j, { notes: [savedNote()] }));
    await click(button("Tải về"));
    expect(page!.container.querySelector(".file-download [role='alert']")?.textContent).toBe("Không ghi được file");
  });
});
