import { act, useState } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage, Note, TranscriptSegment } from "../lib/note-record";
import type { FakeCall, FakeShell } from "../shell/fake-shell";
import type { ChatAnswer } from "../shell/records";
import { byText, click, flush, freshPage, mount, type Mounted } from "../test-support";

let shell: FakeShell;
let page: Mounted | undefined;
beforeEach(async () => {
  shell = (await freshPage())!;
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  shell.uninstall();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

const seg = (id: string, text: string, speaker?: string): TranscriptSegment => ({
  id,
  timestamp: "2026-01-05T09:05:00",
  startedAt: 0,
  audioSource: "microphone",
  rawText: text,
  cleanText: text,
  speaker,
});
const base: Note = {
  id: "n1",
  title: "Họp giá",
  createdAt: "2026-01-05T09:00:00.000Z",
  updatedAt: "2026-01-05T09:30:00.000Z",
  duration: 60,
  groupID: null,
  summary: "Chốt giá mới",
  transcript: "",
  transcriptSegments: [seg("a", "Giá tăng 5%", "Hà"), seg("b", "Đồng ý")],
};
const answer = (text: string, extra: Partial<ChatAnswer> = {}): ChatAnswer => ({ answer: text, evidenceIds: [], followUps: [], incomplete: false, ...extra });
const m = (role: "user" | "assistant", content: string, extra: Partial<ChatMessage> = {}): ChatMessage => ({
  id: `${role}${content}`,
  role,
  content,
  createdAt: "2026-01-05T10:00:00.000Z",
  ...extra,
});

async function show(note: Note) {
  const { bridge } = await import("../shell/bridge");
  const { NoteChatPanel, useNoteChat } = await import("./index");
  const evidence: string[][] = [];
  function Host() {
    const [notes, setNotes] = useState([note]);
    const ref = { current: notes };
    const noteChat = useNoteChat({
      askNote: bridge.askNote,
      desktop: true,
      now: () => new Date("2026-02-01T10:00:00.000Z"),
      newId: () => crypto.randomUUID(),
      notes: () => ref.current,
      setMessages: (id, chatMessages) => setNotes((list) => list.map((n) => (n.id === id ? { ...n, chatMessages } : n))),
    });
    return <NoteChatPanel model={{ noteChat }} note={notes[0]} onEvidence={(ids) => evidence.push(ids)} />;
  }
  page = await mount(<Host />);
  return { root: page.container, evidence };
}

const pill = (root: HTMLElement) => root.querySelector<HTMLButtonElement>(".note-chat-pill");
const asks = () => shell.calls.filter((c) => c.command === "ask_note");
const progress = async (call: FakeCall, item: ChatAnswer) => {
  await act(async () => (call.args.onProgress as { onmessage(i: unknown): void }).onmessage(item));
};
async function type(root: HTMLElement, value: string) {
  const box = root.querySelector("textarea")!;
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box, value);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function send(root: HTMLElement) {
  await act(async () => {
    root.querySelector("textarea")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
  });
  await flush();
}

describe("the pill", () => {
  it.each<[string, Partial<Note>, string, boolean]>([
    ["a note with content", {}, "Hỏi về cuộc họp này", false],
    ["a note without content", { summary: " ", transcript: "", transcriptSegments: [seg("a", "  ")] }, "Ghi chú chưa có nội dung để hỏi", true],
    ["an empty note with history", { summary: "", transcriptSegments: [], chatMessages: [m("user", "q"), m("assistant", "a")] }, "Hỏi về cuộc họp này", false],
    ["content only in the transcript text", { summary: "", transcriptSegments: undefined, transcript: "09:00 Hà: chào" }, "Hỏi về cuộc họp này", false],
  ])("%s", async (_name, extra, label, disabled) => {
    const { root } = await show({ ...base, ...extra });
    expect(pill(root)?.textContent).toBe(label);
    expect(pill(root)?.disabled).toBe(disabled);
  });

  it("reads the running question, then reopens on the first text", async () => {
    const { root } = await show(base);
    await click(pill(root));
    await type(root, "Chốt gì?");
    await send(root);
    expect(asks()).toHaveLength(1);
    expect(pill(root)?.textContent).toBe("Đang đọc transcript…");
    await progress(asks()[0], answer("**Đã chốt", { incomplete: true }));
    await flush();
    expect(pill(root)).toBeNull();
    expect(root.querySelector(".chat-progress")?.textContent).toBe("AI đang viết…");
    expect(root.querySelector(".chat-message.assistant.streaming strong")?.textContent).toBe("Đã chốt");
    expect(document.activeElement).toBe(root.querySelector(".note-chat-card"));
  });
});

describe("the card", () => {
  it("shows the answer with its evidence; an unknown id counts but has no button", async () => {
    const { root, evidence } = await show(base);
    await click(pill(root));
    await type(root, "Ai nói giá tăng?");
    await send(root);
    await act(async () => asks()[0].resolve(answer("Hà nói **giá tăng**.", { evidenceIds: ["a", "zz"], followUps: ["Tăng bao nhiêu?"] })));
    await flush();
    const summary = root.querySelector(".chat-evidence summary");
    expect(summary?.textContent).toBe("Căn cứ · 2");
    const buttons = root.querySelectorAll<HTMLButtonElement>(".chat-evidence-list button");
    expect([...buttons].map((b) => [b.textContent, b.title])).toEqual([["09:05 · Hà", "Giá tăng 5%"]]);
    expect(byText(root, ".chat-suggestions button", "Tăng bao nhiêu?")).toBeDefined();
    await click(buttons[0]);
    expect(evidence).toEqual([["a"]]);
    expect(pill(root)?.textContent).toBe("Hỏi về cuộc họp này");
  });

  it("offers the four presets without follow-ups, and continues an incomplete answer", async () => {
    const { root } = await show({ ...base, chatMessages: [m("user", "q"), m("assistant", "Phần đầu", { incomplete: true, followUps: [] })] });
    await click(pill(root));
    expect([...root.querySelectorAll(".chat-suggestions button")].map((b) => b.textContent)).toEqual([
      "Tóm tắt chi tiết",
      "Việc cần làm",
      "Quyết định đã chốt",
      "Vấn đề còn bỏ ngỏ",
    ]);
    expect(root.textContent).toContain("Câu trả lời chưa hoàn tất. Bạn có thể yêu cầu AI viết tiếp.");
    await click(byText(root, ".chat-incomplete button", "Viết tiếp"));
    expect((asks()[0].wire.request as { question: string; history: unknown[] }).question).toBe(
      "Tiếp tục câu trả lời vừa bị ngắt, hoàn thành phần còn lại của yêu cầu trước đó. Không lặp lại những nội dung đã trả lời.",
    );
    expect((asks()[0].wire.request as { history: unknown[] }).history).toEqual([
      { role: "user", content: "q" },
      { role: "assistant", content: "Phần đầu" },
    ]);
  });

  it("after a failure offers the same question again or puts it back to edit", async () => {
    const { root } = await show(base);
    await click(pill(root));
    await type(root, "Hạn chót?");
    await send(root);
    await act(async () => asks()[0].reject("Dịch vụ xử lý không trả về nội dung"));
    await flush();
    const error = root.querySelector(".chat-error")!;
    expect(error.textContent).toContain("Chưa trả lời được:");
    expect(error.textContent).toContain("Hạn chót?");
    expect(error.textContent).toContain("Dịch vụ xử lý không trả về nội dung");
    await click(byText(root, ".chat-error button", "Sửa câu hỏi"));
    expect(root.querySelector("textarea")!.value).toBe("Hạn chót?");
    await click(byText(root, ".chat-error button", "Thử lại"));
    expect(asks().map((c) => (c.wire.request as { question: string }).question)).toEqual(["Hạn chót?", "Hạn chót?"]);
  });

  it("clears the history after asking, and Escape steps back", async () => {
    const { root } = await show({ ...base, chatMessages: [m("user", "q"), m("assistant", "a")] });
    await click(pill(root));
    await click(root.querySelector('[aria-label="Xóa lịch sử chat"]'));
    expect(root.textContent).toContain("Xóa toàn bộ lịch sử chat của ghi chú này?");
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(root.textContent).not.toContain("Xóa toàn bộ lịch sử chat");
    await click(root.querySelector('[aria-label="Xóa lịch sử chat"]'));
    await click(byText(root, "button", "Xóa lịch sử"));
    expect(root.querySelectorAll(".chat-message")).toHaveLength(0);
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(pill(root)).not.toBeNull();
  });

  it("renders unusable turns from elsewhere without breaking", async () => {
    const odd = [{ role: "system", content: "x" }, { role: "assistant", content: "Chỉ **đáp**", evidenceIds: "a" }, null] as unknown as ChatMessage[];
    const { root } = await show({ ...base, chatMessages: odd });
    await click(pill(root));
    expect(root.querySelectorAll(".chat-message")).toHaveLength(1);
    expect(root.querySelector(".chat-message strong")?.textContent).toBe("đáp");
  });
});

describe("images", () => {
  // jsdom draws nothing: decoding and encoding stand in for the web view's.
  function fakeCanvas() {
    vi.stubGlobal("createImageBitmap", async (file: Blob) => {
      if (file.size === 0) throw new Error("bad");
      return { width: 3200, height: 1600, close() {} };
    });
    const sizes: Array<[number, number]> = [];
    vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
      sizes.push([this.width, this.height]);
      return { fillRect() {}, drawImage() {}, fillStyle: "" } as unknown as CanvasRenderingContext2D;
    } as never);
    vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockImplementation(function (this: HTMLCanvasElement) {
      return `data:image/jpeg;base64,${this.width}x${this.height}`;
    });
    return sizes;
  }
  const png = (name: string, bytes = 4) => new File([new Uint8Array(bytes)], name, { type: "image/png" });
  async function drop(root: HTMLElement, files: File[]) {
    await act(async () => {
      const event = new Event("drop", { bubbles: true, cancelable: true });
      Object.assign(event, { dataTransfer: { files, types: ["Files"] } });
      root.querySelector("form")!.dispatchEvent(event);
    });
    await flush();
  }

  it("five dropped images attach three, scaled to 1600 and 320, and an image alone asks the image question", async () => {
    const sizes = fakeCanvas();
    const { root } = await show(base);
    await click(pill(root));
    await drop(root, [1, 2, 3, 4, 5].map((i) => png(`${i}.png`)));
    expect(root.querySelectorAll(".chat-image-thumb")).toHaveLength(3);
    expect(root.querySelector(".chat-image-error")?.textContent).toBe("Tối đa 3 ảnh cho một câu hỏi.");
    expect(sizes.slice(0, 2)).toEqual([
      [1600, 800],
      [320, 160],
    ]);
    expect(root.querySelector("textarea")!.placeholder).toBe("Hỏi về ảnh này…");
    await send(root);
    const request = asks()[0].wire.request as { question: string; images: string[] };
    expect(request.question).toBe("Ảnh này nói gì? Giải thích ngắn gọn và nối với nội dung cuộc họp nếu liên quan.");
    expect(request.images).toEqual(Array(3).fill("data:image/jpeg;base64,1600x800"));
  });

  it.each<[string, File]>([
    ["a file that is not an image", new File(["hi"], "a.txt", { type: "text/plain" })],
    ["an image that does not decode", png("broken.png", 0)],
  ])("%s gives “Không đọc được ảnh này.”", async (_name, file) => {
    fakeCanvas();
    const { root } = await show(base);
    await click(pill(root));
    const input = root.querySelector<HTMLInputElement>('input[type="file"]')!;
    expect(input.accept).toBe("image/png,image/jpeg,image/webp,image/gif");
    await act(async () => {
      Object.defineProperty(input, "files", { value: [file], configurable: true });
      input.dispatchEvent(new Event("change", { bubbles: true }));
    });
    await flush();
    expect(root.querySelector(".chat-image-error")?.textContent).toBe("Không đọc được ảnh này.");
    expect(root.querySelectorAll(".chat-image-thumb")).toHaveLength(0);
  });
});
