import { act, useRef, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { Note, NoteDocument } from "../../lib/note-record";
import type { FakeCall, FakeShell } from "../../shell/fake-shell";
import type { WriteProgress } from "../../shell/records";
import { byText, click, flush, freshPage, mount, type Mounted } from "../../test-support";

let shell: FakeShell | undefined;
let page: Mounted | undefined;
let saves: Note[][];
let current: () => Note;

afterEach(() => {
  vi.useRealTimers();
  page?.unmount();
  page = undefined;
  shell?.uninstall();
});

const T0 = "2024-05-01T08:00:00.000Z";
const note = (changes: Partial<Note> = {}): Note => ({
  id: "n1",
  title: "Workshop AI",
  createdAt: T0,
  updatedAt: T0,
  duration: 600,
  groupID: null,
  summary: "",
  transcript: "Mở đầu\nPhần chính",
  ...changes,
});
const doc = (changes: Partial<NoteDocument> = {}): NoteDocument => ({
  id: "d1",
  kind: "article",
  length: "short",
  markdown: "# Bài chia sẻ\n\nNội dung bài",
  createdAt: T0,
  updatedAt: T0,
  ...changes,
});

// The panel as the notes page hosts it: the note from a list that the documents model stores into,
// the selection held by the page.
async function render(initial: Note, options: { editing?: boolean; selected?: string | null } = {}) {
  shell = await freshPage();
  saves = [];
  const { bridge } = await import("../../shell/bridge");
  const { default: DocumentsPanel } = await import("./DocumentsPanel");
  const { useNoteDocuments } = await import("./use-documents");
  let ids = 0;
  function Page() {
    const [notes, setNotes] = useState([initial]);
    const ref = useRef(notes);
    ref.current = notes;
    current = () => ref.current[0];
    const [selected, setSelected] = useState<string | null>(options.selected ?? null);
    const [host] = useState(() => ({
      notes: () => ref.current,
      setNotes(next: Note[]) {
        ref.current = next;
        saves.push(next);
        setNotes(next);
      },
    }));
    const noteDocuments = useNoteDocuments({ commands: bridge, desktop: true, host, newId: () => `new-${++ids}` });
    return <DocumentsPanel note={notes[0]} model={{ noteDocuments }} selected={selected} onSelect={setSelected} editing={options.editing} />;
  }
  page = await mount(<Page />);
  return page.container;
}

const writes = (): FakeCall[] => shell!.calls.filter((c) => c.command === "write_document");
const sent = (i = 0) => writes()[i].wire.request as Record<string, unknown>;
const progress = async (item: WriteProgress) => {
  await act(async () => (writes().at(-1)!.args.onProgress as { onmessage(x: unknown): void }).onmessage(item));
};
const answer = async (value: unknown) => {
  await act(async () => writes().at(-1)!.resolve(value));
  await flush();
};
const radio = (root: HTMLElement, group: string, value: string) =>
  root.querySelector<HTMLInputElement>(`[role=radiogroup][aria-label="${group}"] input[value="${value}"]`);
const button = (root: HTMLElement, text: string) => byText<HTMLButtonElement>(root, "button", text);

function type(box: HTMLTextAreaElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box, value);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("composer", () => {
  it("offers the kinds and lengths, preselected; a post hides the length and still sends the last one chosen", async () => {
    const root = await render(note());
    expect(root.textContent).toContain("AI viết từ bản ghi này");
    expect([...root.querySelectorAll('[aria-label="Loại tài liệu"] .documents-kind-label')].map((e) => e.textContent)).toEqual([
      "Tóm tắt workshop",
      "Tóm tắt buổi học",
      "Biên bản họp",
      "Bài viết chia sẻ",
      "Bài đăng MXH",
      "Theo yêu cầu",
    ]);
    expect(radio(root, "Loại tài liệu", "workshop")!.checked).toBe(true);
    expect(radio(root, "Độ dài", "medium")!.checked).toBe(true);
    await click(radio(root, "Độ dài", "long"));
    await click(radio(root, "Loại tài liệu", "post"));
    expect(root.querySelector('[aria-label="Độ dài"]')).toBeNull();
    await click(button(root, "Viết"));
    expect(sent()).toMatchObject({ kind: "post", length: "long", lines: ["Mở đầu", "Phần chính"], instruction: "" });
  });

  it.each<[string, Partial<Note>, string, string, boolean]>([
    ["9,000 characters read in ~10 minutes", { transcript: `${"a".repeat(4499)}\n${"b".repeat(4500)}` }, "workshop", "2 đoạn transcript · ~10 phút đọc", true],
    ["a short transcript shows no estimate", {}, "workshop", "2 đoạn transcript", true],
    ["no transcript: said so, and nothing to write", { transcript: "  " }, "workshop", "0 đoạn transcript", false],
    ["custom needs an instruction", {}, "custom", "2 đoạn transcript", false],
  ])("%s", async (_name, changes, kind, count, enabled) => {
    const root = await render(note(changes));
    await click(radio(root, "Loại tài liệu", kind));
    expect(root.querySelector(".documents-composer-foot .documents-hint")!.textContent).toBe(count);
    expect(root.textContent?.includes("Ghi chú này chưa có transcript để AI đọc.")).toBe(count.startsWith("0"));
    expect(button(root, "Viết")!.disabled).toBe(!enabled);
    if (kind === "custom") {
      expect(root.querySelector(".documents-instruction .documents-field-label")!.textContent).toBe("Yêu cầu cho AI");
      type(root.querySelector(".documents-instruction textarea")!, "Viết email");
      expect(button(root, "Viết")!.disabled).toBe(false);
    }
  });
});

describe("a writing from start to end", () => {
  it("shows its progress, then selects the written document", async () => {
    const root = await render(note());
    await click(radio(root, "Loại tài liệu", "post"));
    await click(button(root, "Viết"));
    expect(root.querySelector('[role="status"]')!.textContent).toBe(
      "AI đang viết bài đăng mxh…Thường mất 10–40 giây. Bạn có thể chuyển sang ghi chú khác.",
    );
    await progress({ stage: "reading", done: 2, total: 3, text: "" });
    expect(root.textContent).toContain("Đang đọc transcript · phần 3/3. Bản ghi dài được đọc kỹ từng phần trước khi viết.");
    expect(root.querySelector('[role="progressbar"]')!.getAttribute("aria-valuenow")).toBe("2");
    await progress({ stage: "writing", done: 0, total: 0, text: "# Tiêu đề đang **viết" });
    expect(root.querySelector(".documents-writing h1")!.textContent).toBe("Tiêu đề đang viết");
    await answer({ markdown: "# Bài đăng\n\nXong rồi", digest: [], incomplete: false });
    expect(root.querySelector('[role="tab"][aria-selected="true"]')!.textContent?.trim()).toBe("Bài đăng MXH");
    expect(root.querySelector(".documents-rendered h1")!.textContent).toBe("Bài đăng");
    expect(current().documents).toHaveLength(1);
  });

  it("a failure shows its text and offers to try again with the same options", async () => {
    const root = await render(note());
    await click(radio(root, "Loại tài liệu", "lecture"));
    await click(button(root, "Viết"));
    await act(async () => writes()[0].reject("Mất kết nối khi AI đang trả lời"));
    await flush();
    expect(root.querySelector('[role="alert"]')!.textContent).toBe("Mất kết nối khi AI đang trả lời");
    expect(radio(root, "Loại tài liệu", "lecture")!.checked).toBe(true);
    await click(button(root, "Thử lại"));
    expect(sent(1).kind).toBe("lecture");
  });
});

describe("a document", () => {
  it("shows its kind, time and instruction; a revision keeps its place and its box is cleared", async () => {
    const root = await render(note({ documents: [doc({ instruction: "giọng trẻ" }), doc({ id: "d2", kind: "meeting" })] }), { selected: "d1" });
    expect(root.querySelector(".documents-meta")!.textContent).toMatch(/^Bài viết chia sẻ · .+ · “giọng trẻ”$/);
    const box = root.querySelector<HTMLTextAreaElement>('textarea[aria-label="Yêu cầu AI chỉnh"]')!;
    expect(box.maxLength).toBe(2000);
    type(box, "  ngắn hơn  ");
    await click(button(root, "Gửi yêu cầu chỉnh"));
    expect(sent()).toMatchObject({ kind: "article", length: "short", instruction: "ngắn hơn", current: "# Bài chia sẻ\n\nNội dung bài" });
    expect(root.querySelector('[role="status"]')!.textContent).toContain("AI đang chỉnh tài liệu");
    expect(button(root, "Viết mới")!.disabled).toBe(true);
    await answer({ markdown: "# Ngắn", digest: [], incomplete: false });
    expect(current().documents!.map((d) => d.id)).toEqual(["d1", "d2"]);
    expect(root.querySelector(".documents-rendered h1")!.textContent).toBe("Ngắn");
    expect(root.querySelector<HTMLTextAreaElement>('textarea[aria-label="Yêu cầu AI chỉnh"]')!.value).toBe("");
  });

  it("a failed revision shows its error under the document and keeps the request", async () => {
    const root = await render(note({ documents: [doc()] }), { selected: "d1" });
    type(root.querySelector<HTMLTextAreaElement>('textarea[aria-label="Yêu cầu AI chỉnh"]')!, "thêm ví dụ");
    await click(button(root, "Gửi yêu cầu chỉnh"));
    await act(async () => writes()[0].reject("Yêu cầu hoặc tài liệu hiện tại quá dài."));
    await flush();
    expect(root.querySelector('.documents-document [role="alert"]')!.textContent).toBe("Yêu cầu hoặc tài liệu hiện tại quá dài.");
    expect(root.querySelector<HTMLTextAreaElement>('textarea[aria-label="Yêu cầu AI chỉnh"]')!.value).toBe("thêm ví dụ");
    expect(current().documents).toEqual([doc()]);
  });

  it("an unfinished document offers to go on writing", async () => {
    const root = await render(note({ documents: [doc({ incomplete: true })] }), { selected: "d1" });
    expect(root.textContent).toContain("AI dừng trước khi viết xong.");
    await click(button(root, "Viết tiếp"));
    expect(sent()).toMatchObject({ instruction: "Viết tiếp và hoàn thiện phần còn thiếu ở cuối, giữ nguyên phần đã có.", kind: "article" });
  });

  it("deleting asks first, then shows the composer", async () => {
    const root = await render(note({ documents: [doc()] }), { selected: "d1" });
    await click(root.querySelector('[aria-label="Xóa tài liệu"]'));
    expect(root.textContent).toContain("Xóa tài liệu này?");
    await click(button(root, "Hủy"));
    expect(current().documents).toHaveLength(1);
    await click(root.querySelector('[aria-label="Xóa tài liệu"]'));
    await click(button(root, "Xóa"));
    expect(current().documents).toEqual([]);
    expect(root.textContent).toContain("AI viết từ bản ghi này");
  });

  it("a demo note's document cannot be deleted", async () => {
    const root = await render(note({ id: "demo", isDemo: true, documents: [doc()] }), { selected: "d1" });
    expect(root.querySelector('[aria-label="Xóa tài liệu"]')).toBeNull();
  });

  it("a document from another device without Markdown still shows", async () => {
    const odd = { id: "d1", kind: "lạ", createdAt: T0 } as unknown as NoteDocument;
    const root = await render(note({ documents: [odd] }), { selected: "d1" });
    expect(root.querySelector('[role="tab"]')!.textContent?.trim()).toBe("Tài liệu");
    expect(root.querySelector(".documents-meta")!.textContent).toBe("Tài liệu");
    expect(saves).toEqual([]);
  });
});

describe("the Markdown box saves after a quiet moment, not per keystroke", () => {
  const box = (root: HTMLElement) => root.querySelector<HTMLTextAreaElement>('textarea[aria-label="Nội dung tài liệu (Markdown)"]')!;
  const savedMarkdown = () => saves.map((list) => list[0].documents![0].markdown);

  it.each<[string, (root: HTMLElement) => void, string[]]>([
    ["after 400 ms of quiet, once", () => void vi.advanceTimersByTime(400), ["abc"]],
    ["at once on blur", (root) => void box(root).dispatchEvent(new FocusEvent("focusout", { bubbles: true })), ["abc"]],
    ["at once when the box goes away", () => page!.root.unmount(), ["abc"]],
  ])("%s", async (_name, end, expected) => {
    const root = await render(note({ documents: [doc()] }), { selected: "d1", editing: true });
    expect(box(root).value).toBe("# Bài chia sẻ\n\nNội dung bài");
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    type(box(root), "a");
    vi.advanceTimersByTime(399);
    type(box(root), "ab");
    vi.advanceTimersByTime(399);
    type(box(root), "abc");
    vi.advanceTimersByTime(399);
    expect(saves).toEqual([]);
    act(() => {
      end(root);
    });
    expect(savedMarkdown()).toEqual(expected);
    act(() => void vi.advanceTimersByTime(1000));
    expect(savedMarkdown()).toEqual(expected);
    expect(current().documents![0].markdown).toBe("abc");
  });
});
