import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Folder, Note, TranscriptSegment } from "../../lib/note-record";
import type { FakeShell } from "../../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../../test-support";
import { dayKey, dayLabel, transcriptCopyText } from "../text-forms";

let fake: FakeShell | undefined;
let page: Mounted | undefined;
let setScope: (scope: string) => void = () => undefined;
let loaded = false;

// The page's first load brings in the editor, the Markdown renderer and the AI panels: slow on a busy machine.
vi.setConfig({ testTimeout: 60_000 });

const HOUR = 3_600_000;
const now = Date.now();
const ago = (hours: number) => new Date(now - hours * HOUR).toISOString();

const note = (id: string, hours: number, extra: Partial<Note> = {}): Note => ({
  id,
  title: id.toUpperCase(),
  createdAt: ago(hours),
  updatedAt: ago(hours),
  duration: 0,
  summary: "",
  transcript: "",
  groupID: null,
  ...extra,
});

const FOLDERS: Folder[] = [{ id: "f1", name: "Công việc" }];

/** The notes page with the real application model over a fake shell. */
async function openPage(notes: Note[], options: { folders?: Folder[]; scope?: string } = {}): Promise<Mounted> {
  fake = await freshPage();
  fake!.respond("load_notes", () => ({ notes, groups: options.folders ?? FOLDERS }));
  fake!.respond("load_draft", () => null);
  fake!.respond("save_notes", () => null);
  fake!.respond("account_status", () => ({}));
  const { useApplicationModel } = await import("../../model");
  const { default: NotesPage } = await import("./NotesPage");
  function Harness() {
    const model = useApplicationModel();
    const [scope, set] = useState(options.scope ?? "all");
    setScope = set;
    loaded = model.notesLoaded;
    return <NotesPage model={model} scope={scope} />;
  }
  loaded = false;
  page = await mount(<Harness />);
  await vi.waitFor(
    () => {
      if (!loaded) throw new Error("notes not loaded yet");
    },
    { timeout: 30_000 },
  );
  await flush();
  return page;
}

const saves = () => fake!.calls.filter((c) => c.command === "save_notes");
const stored = () => saves()[saves().length - 1]?.wire.payload as { notes: Note[] };
const storedIds = () => stored().notes.map((n) => n.id);
const rows = () => [...page!.container.querySelectorAll<HTMLElement>(".note-row")];
const rowIds = () => rows().map((r) => r.dataset.noteId);
const row = (id: string) => page!.container.querySelector<HTMLElement>(`.note-row[data-note-id="${id}"] .note-row-main`);
const button = (text: string, root: ParentNode = page!.container) => byText<HTMLButtonElement>(root, "button", text);
const tab = (name: string) => [...page!.container.querySelectorAll<HTMLElement>('[role="tab"]')].find((t) => t.textContent?.startsWith(name));
const titleField = () => page!.container.querySelector<HTMLInputElement>('input[aria-label="Tên cuộc họp"]');

async function type(input: HTMLInputElement, value: string) {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function key(target: Element, name: string) {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key: name, bubbles: true, cancelable: true }));
  });
}
async function shiftClick(el: Element | null) {
  await act(async () => {
    el!.dispatchEvent(new MouseEvent("click", { bubbles: true, shiftKey: true }));
  });
}
async function blur(el: HTMLElement) {
  await act(async () => {
    el.blur();
    await new Promise((r) => setTimeout(r, 0));
  });
  await flush();
}
const syncState = () => JSON.parse(localStorage.getItem("quorvane-note-sync") ?? "{}") as {
  notes: Record<string, { rev: number }>;
  tombstones: Record<string, { rev: number; kind: string }>;
  ignored: string[];
};

beforeEach(() => localStorage.clear());
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
  vi.useRealTimers();
});

describe("notes list", () => {
  it("search ignores accents; an empty search shows every note of the scope", async () => {
    await openPage([note("a", 1, { title: "Cuộc họp ngân sách" }), note("b", 2, { title: "Phỏng vấn", transcript: "hợp tác xã" }), note("c", 3, { title: "Khác" })]);
    const search = page!.container.querySelector<HTMLInputElement>('input[placeholder="Tìm ghi chú…"]')!;
    expect(search.title).toBe("Tìm trong tiêu đề, tóm tắt và bản ghi, gõ không dấu cũng được");
    await type(search, "ngan sach");
    expect(rowIds()).toEqual(["a"]);
    await type(search, "hop");
    expect(rowIds()).toEqual(["a", "b", "demo"]);
    await type(search, "hop tac");
    expect(rowIds()).toEqual(["b"]);
    await type(search, "zzz");
    expect(page!.container.querySelector(".notes-empty")?.textContent).toBe("Không tìm thấy ghi chú khớp.");
    await type(search, "");
    expect(rowIds()).toEqual(["a", "b", "c", "demo"]);
  });

  it("scopes: a folder shows its notes under its name, and a new note goes into the scope's folder", async () => {
    await openPage([note("a", 1, { groupID: "f1" }), note("b", 2)], { scope: "f1" });
    expect(page!.container.querySelector(".notes-list-head h2")?.textContent).toBe("Công việc");
    expect(rowIds()).toEqual(["a"]);
    await click(button("Tạo ghi chú"));
    expect(stored().notes[0]).toMatchObject({ title: "Ghi chú mới", groupID: "f1" });

    await act(async () => setScope("inbox"));
    await flush();
    expect(page!.container.querySelector(".notes-list-head h2")?.textContent).toBe("Ghi chú");
    expect(rowIds()).toEqual(["b"]);
    await click(button("Tạo ghi chú"));
    const created = stored().notes[0];
    expect(created).toMatchObject({ title: "Ghi chú mới", groupID: null });
    // the new note is selected, its title selected for typing
    await vi.waitFor(() => expect(document.activeElement).toBe(titleField()));
    expect(titleField()!.value).toBe("Ghi chú mới");
    expect([titleField()!.selectionStart, titleField()!.selectionEnd]).toEqual([0, "Ghi chú mới".length]);
  });

  it("a note created here and left untouched disappears when another is selected; a written one stays", async () => {
    await openPage([note("a", 1)]);
    await click(button("Tạo ghi chú"));
    const fresh = storedIds()[0];
    expect(fresh).not.toBe("a");
    await click(row("a"));
    await flush();
    expect(storedIds()).toEqual(["a"]);
    expect(rowIds()).toEqual(["a", "demo"]);

    await click(button("Tạo ghi chú"));
    const kept = storedIds()[0];
    await vi.waitFor(() => expect(document.activeElement).toBe(titleField()));
    await type(titleField()!, "Kế hoạch");
    await blur(titleField()!);
    await click(row("a"));
    await flush();
    expect(storedIds()).toEqual([kept, "a"]);
    expect(stored().notes[0].title).toBe("Kế hoạch");
  });

  it("a calendar day filters the list; its cell carries the level of its count", async () => {
    const today = new Date();
    const on = (day: number, hour: number) => new Date(today.getFullYear(), today.getMonth(), day, hour).toISOString();
    const day = today.getDate() === 1 ? 2 : 1;
    await openPage([
      note("x1", 0, { createdAt: on(day, 9) }),
      note("x2", 0, { createdAt: on(day, 10) }),
      note("x3", 0, { createdAt: on(day, 11) }),
      note("other", 0, { createdAt: on(day === 1 ? 3 : 4, 9) }),
    ]);
    const toggle = page!.container.querySelector<HTMLButtonElement>(".calendar-toggle")!;
    expect(toggle.textContent).toBe(`Tháng ${today.getMonth() + 1}, ${today.getFullYear()}`);
    await click(toggle);
    const key = dayKey(on(day, 9));
    const cell = page!.container.querySelector<HTMLButtonElement>(`.calendar-day[data-day="${key}"]`)!;
    expect(cell.className).toContain("level-2");
    expect(cell.title).toBe("3 ghi chú");
    expect([...page!.container.querySelectorAll(".calendar-weekday")].map((e) => e.textContent)).toEqual(["T2", "T3", "T4", "T5", "T6", "T7", "CN"]);
    const blanks = (new Date(today.getFullYear(), today.getMonth(), 1).getDay() + 6) % 7;
    expect(page!.container.querySelectorAll(".calendar-blank").length).toBe(blanks);
    await click(cell);
    expect(page!.container.querySelector(".day-chip span")?.textContent).toBe(`${dayLabel(key)} · 3 ghi chú`);
    expect(rowIds()).toEqual(["x3", "x2", "x1"]);
    // a click on the chosen day clears it
    await click(page!.container.querySelector(`.calendar-day[data-day="${key}"]`));
    expect(page!.container.querySelector(".day-chip")).toBeNull();
    expect(rowIds()).toContain("other");
  });

  it("shift-click from the 2nd to the 5th row picks that range, skipping the demo note and notes being saved", async () => {
    await openPage([note("n1", 1), note("n2", 2), note("s", 3, { saving: true }), note("n5", 30), note("n6", 40)]);
    expect(rowIds()).toEqual(["n1", "n2", "s", "demo", "n5", "n6"]);
    await click(button("Chọn nhiều ghi chú"));
    expect(page!.container.querySelector(".selection-count")?.textContent).toBe("Chọn ghi chú để xoá");
    expect(button("Xoá")!.disabled).toBe(true);
    await click(row("n2"));
    await shiftClick(row("n5"));
    const picked = rows().filter((r) => r.classList.contains("picked")).map((r) => r.dataset.noteId);
    expect(picked).toEqual(["n2", "n5"]);
    expect(page!.container.querySelector(".selection-count")?.textContent).toBe("Đã chọn 2");
    await click(button("Chọn tất cả"));
    expect(page!.container.querySelector(".selection-count")?.textContent).toBe("Đã chọn 4");
    await click(button("Bỏ chọn"));
    expect(page!.container.querySelector(".selection-count")?.textContent).toBe("Chọn ghi chú để xoá");
    await key(document.body, "Escape");
    expect(button("Chọn nhiều ghi chú")).toBeDefined();
  });

  it("the calendar opens on hover and closes 220 ms after the pointer leaves; a click keeps it open until Escape", async () => {
    await openPage([note("a", 1)]);
    const calendar = page!.container.querySelector<HTMLElement>(".notes-calendar")!;
    const popup = () => page!.container.querySelector(".calendar-popup");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => calendar.dispatchEvent(new MouseEvent("mouseover", { bubbles: true })));
    expect(popup()).not.toBeNull();
    await act(async () => calendar.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body })));
    await act(async () => vi.advanceTimersByTime(200));
    expect(popup()).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(30));
    expect(popup()).toBeNull();

    await act(async () => page!.container.querySelector<HTMLElement>(".calendar-toggle")!.click());
    await act(async () => calendar.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body })));
    await act(async () => vi.advanceTimersByTime(1000));
    expect(popup()).not.toBeNull();
    await key(document.body, "Escape");
    expect(popup()).toBeNull();
  });

  it("“Ghi chú ngắn” picks the list's short notes", async () => {
    const long = "một câu đủ dài ".repeat(30);
    await openPage([note("short", 1, { duration: 30, transcript: "ngắn" }), note("named", 2, { duration: 30, titleEdited: true }), note("long", 3, { duration: 600, transcript: long })]);
    await click(button("Chọn nhiều ghi chú"));
    await click(button("Ghi chú ngắn (1)"));
    expect(rows().filter((r) => r.classList.contains("picked")).map((r) => r.dataset.noteId)).toEqual(["short"]);
  });

  it("renders a window of a thousand notes, not all of them", async () => {
    const many = Array.from({ length: 1000 }, (_, i) => note(`m${i}`, i + 1, { title: `Họp số ${i}` }));
    await openPage(many);
    expect(rows().length).toBeGreaterThan(5);
    expect(rows().length).toBeLessThan(60);
    const list = page!.container.querySelector<HTMLElement>(".notes-list")!;
    // the spacer stands for the notes not rendered
    expect(parseFloat((list.firstElementChild as HTMLElement).style.paddingBottom)).toBeGreaterThan(30_000);
    await type(page!.container.querySelector<HTMLInputElement>('input[placeholder="Tìm ghi chú…"]')!, "so 999");
    expect(rowIds()).toEqual(["m999"]);
  });
});

describe("deletion", () => {
  const seedSync = () =>
    localStorage.setItem("quorvane-note-sync", JSON.stringify({ userID: null, cursor: 0, notes: { n1: { rev: 3 } }, tombstones: {}, ignored: [] }));

  it.each([
    ["Chỉ máy này", { tombstones: {}, ignored: ["n1"] }],
    ["Xoá trên mọi máy", { tombstones: { n1: { rev: 3, kind: "deleted" } }, ignored: [] }],
  ])("a synced and an unsynced note: the question; %s; undo restores notes and sync entries", async (answer, after) => {
    seedSync();
    await openPage([note("n0", 1), note("n1", 2), note("n2", 3)]);
    await click(button("Chọn nhiều ghi chú"));
    await click(row("n1"));
    await click(row("n2"));
    await click(button("Xoá"));
    const question = document.querySelector('[role="alertdialog"]')!;
    expect(question.querySelector(".dialog-text")?.textContent).toBe("Có ghi chú đang đồng bộ. Xoá ở đâu?");
    expect(storedIds()).toEqual(["n0", "n1", "n2"]);
    await click(button(answer, question));
    expect(storedIds()).toEqual(["n0"]);
    expect(syncState()).toMatchObject({ notes: {}, ...after });
    expect(page!.container.querySelector(".undo-bar span")?.textContent).toBe("Đã xoá 2 ghi chú");

    await click(button("Hoàn tác"));
    // back at the top of the list, with their sync entries
    expect(storedIds()).toEqual(["n1", "n2", "n0"]);
    expect(syncState()).toMatchObject({ notes: { n1: { rev: 3 } }, tombstones: {}, ignored: [] });
    expect(page!.container.querySelector(".undo-bar")).toBeNull();
  });

  it("one synced note asks about that note; Huỷ keeps it; an unsynced note goes at once with an undo bar that ends after 6 s", async () => {
    seedSync();
    await openPage([note("n1", 1, { title: "Họp quý" }), note("n2", 2, { title: "" })]);
    await click(page!.container.querySelector('[aria-label="Xoá “Họp quý”"]'));
    expect(document.querySelector('[role="alertdialog"] .dialog-text')?.textContent).toBe("Ghi chú này đang đồng bộ. Xoá ở đâu?");
    await click(button("Huỷ", document.querySelector('[role="alertdialog"]')!));
    expect(document.querySelector('[role="alertdialog"]')).toBeNull();
    expect(storedIds()).toEqual(["n1", "n2"]);

    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => {
      page!.container.querySelector<HTMLElement>('[aria-label="Xoá “Chưa có tiêu đề”"]')!.click();
    });
    expect(storedIds()).toEqual(["n1"]);
    expect(page!.container.querySelector(".undo-bar span")?.textContent).toBe("Đã xoá “Chưa có tiêu đề”");
    await act(async () => vi.advanceTimersByTime(5900));
    expect(page!.container.querySelector(".undo-bar")).not.toBeNull();
    await act(async () => vi.advanceTimersByTime(200));
    expect(page!.container.querySelector(".undo-bar")).toBeNull();
  });
});

describe("note view", () => {
  const segments = (n: number): TranscriptSegment[] =>
    Array.from({ length: n }, (_, i) => ({
      id: `s${i}`,
      timestamp: new Date(now - 2 * HOUR + i * 1000).toISOString(),
      startedAt: i,
      audioSource: i % 2 ? "microphone" : "system",
      rawText: i === 1 ? "cau goc" : `Câu số ${i}.`,
      cleanText: i === 1 ? "Câu gốc." : `Câu số ${i}.`,
      speaker: i === 0 ? "Lan" : null,
      speakerProvisional: i === 0 ? true : undefined,
    }));

  it("renames on leaving the field; Escape and a blank title restore it", async () => {
    await openPage([note("a", 1, { title: "Cũ" })]);
    const field = titleField()!;
    expect(field.placeholder).toBe("Chưa có tiêu đề");
    await act(async () => field.focus());
    await type(field, "  Mới  ");
    await key(field, "Escape");
    await flush();
    expect(field.value).toBe("Cũ");
    expect(stored().notes[0].title).toBe("Cũ");
    await act(async () => field.focus());
    await type(field, "   ");
    await blur(field);
    expect(field.value).toBe("Cũ");
    await act(async () => field.focus());
    await type(field, "  Mới  ");
    await key(field, "Enter");
    await flush();
    expect(stored().notes[0]).toMatchObject({ title: "Mới", titleEdited: true });
  });

  it("the transcript lists each segment with time, source and speaker, and the raw text when it differs", async () => {
    await openPage([note("a", 1, { transcriptSegments: segments(3), transcript: "x" })]);
    await click(button("Transcript gốc · chỉ đọc"));
    const entries = [...page!.container.querySelectorAll(".transcript-entry")];
    expect(entries.map((e) => e.id)).toEqual(["transcript-s0", "transcript-s1", "transcript-s2"]);
    expect(entries[0].querySelector(".transcript-entry-head")?.textContent).toMatch(/^\d\d:\d\d · System audio · Lan \(tạm\)$/);
    expect(entries[1].querySelector(".transcript-entry-head")?.textContent).toMatch(/ · Microphone$/);
    expect(entries[1].querySelector(".transcript-entry-raw")?.textContent).toBe("Bản nhận diện gốc: cau goc");
    expect(entries[2].querySelector(".transcript-entry-raw")).toBeNull();
  });

  it("a note without a transcript says so and offers no copy", async () => {
    await openPage([note("a", 1)]);
    await click(button("Transcript gốc · chỉ đọc"));
    expect(page!.container.querySelector(".transcript-empty")?.textContent).toBe("Ghi chú này không có transcript.");
    expect(page!.container.querySelector(".transcript-copy")).toBeNull();
  });

  it.each([
    ["written", true, "Đã copy"],
    ["refused", false, "Không copy được"],
  ])("copying the transcript: %s", async (_, works, shown) => {
    const written: string[] = [];
    Object.defineProperty(navigator, "clipboard", {
      configurable: true,
      value: { writeText: (t: string) => (works ? (written.push(t), Promise.resolve()) : Promise.reject(new Error("NotAllowed"))) },
    });
    const n = note("a", 1, { transcriptSegments: segments(2), transcript: "x" });
    await openPage([n]);
    const copy = page!.container.querySelector<HTMLButtonElement>('button[title="Copy transcript"]')!;
    await click(copy);
    expect(page!.container.querySelector(".transcript-disclosure-head")?.textContent).toContain(shown);
    expect(written).toEqual(works ? [transcriptCopyText(n)] : []);
  });

  it("an evidence link highlights its line in a long transcript, rendering only a window of it", async () => {
    localStorage.setItem("summaryEvidenceShown", "1");
    await openPage([note("a", 1, { transcriptSegments: segments(5000), transcript: "x", summaryMarkdown: "## Ý chính\n\n- Chốt ngân sách [09:05](#t=s4000)" })]);
    const link = await vi.waitFor(() => {
      const a = page!.container.querySelector<HTMLAnchorElement>('a[href="#t=s4000"]');
      if (!a) throw new Error("no evidence link yet");
      return a;
    });
    expect(button("Ẩn mốc thời gian")).toBeDefined();
    await click(link);
    await flush();
    const entry = await vi.waitFor(() => {
      const e = document.getElementById("transcript-s4000");
      if (!e) throw new Error("not rendered");
      return e;
    });
    expect(entry.classList.contains("highlighted")).toBe(true);
    expect(page!.container.querySelectorAll(".transcript-entry").length).toBeLessThan(200);
    await click(button("Ẩn mốc thời gian"));
    expect(localStorage.getItem("summaryEvidenceShown")).toBe("0");
    expect(button("Hiện mốc thời gian")).toBeDefined();
  });

  it("the expanded view shows only the note; Escape leaves it", async () => {
    await openPage([note("a", 1)]);
    await click(page!.container.querySelector('[aria-label="Mở rộng ghi chú"]'));
    expect(page!.container.querySelector(".notes-list-panel")).toBeNull();
    expect(page!.container.querySelector(".note-chat-column")).toBeNull();
    expect(page!.container.querySelector('[aria-label="Thu nhỏ ghi chú"]')?.getAttribute("title")).toBe("Thu nhỏ (Esc)");
    await key(document.body, "Escape");
    expect(page!.container.querySelector(".notes-list-panel")).not.toBeNull();
  });

  it("the demo note is read-only under its own heading", async () => {
    await openPage([]);
    expect(page!.container.querySelector(".note-demo-eyebrow")?.textContent).toBe("Ghi chú mẫu · chỉ đọc");
    expect(page!.container.querySelector(".note-body-heading")?.textContent).toBe("Nội dung ghi chú");
    expect(titleField()).toBeNull();
    expect(page!.container.querySelector(".note-row-delete")).toBeNull();
  });

  it("notes from elsewhere with ill-typed members show and stay as they were", async () => {
    const odd = {
      ...note("odd", 1, { title: "Từ máy khác" }),
      documents: [{ id: "d1", kind: "post", createdAt: ago(1) }, null, 4],
      chatMessages: [{ id: "c1", role: "robot", content: "?" }, "x"],
      digest: { size: 3 },
      transcriptSegments: [{ id: "s0", timestamp: 7 }, null],
      duration: "long",
    } as unknown as Note;
    await openPage([odd, note("b", 2)]);
    expect(titleField()!.value).toBe("Từ máy khác");
    const before = saves().length;
    await click(tab("AI viết"));
    expect(tab("AI viết")?.textContent).toBe("AI viết1");
    await click(tab("Tóm tắt"));
    await click(button("Transcript gốc · chỉ đọc"));
    await click(row("b"));
    await click(row("odd"));
    expect(saves().length).toBe(before);
    expect(stored().notes[0]).toEqual(JSON.parse(JSON.stringify(odd)));
  });
});
