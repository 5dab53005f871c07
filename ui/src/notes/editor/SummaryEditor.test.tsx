import type { Editor } from "@tiptap/core";
import { act, useState, type ComponentType } from "react";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Note } from "../../lib/note-record";
import type { FakeCall, FakeShell } from "../../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../../test-support";
import type { SummaryEditorProps } from "./SummaryEditor";

// jsdom lays nothing out; the selection bubble places itself by the text's rectangles.
beforeEach(() => {
  const rect = () => ({ x: 0, y: 0, top: 0, left: 0, right: 10, bottom: 10, width: 10, height: 10, toJSON: () => ({}) });
  Range.prototype.getBoundingClientRect = rect as () => DOMRect;
  Range.prototype.getClientRects = (() => [rect()]) as unknown as () => DOMRectList;
});

const T0 = 1_772_442_000;

const baseNote = (changes: Partial<Note> = {}): Note => ({
  id: "n1",
  title: "Họp tuần",
  createdAt: "2026-03-02T09:00:00.000Z",
  updatedAt: "2026-03-02T09:00:00.000Z",
  duration: 0,
  groupID: null,
  summary: "",
  transcript: "",
  ...changes,
});

const withTranscript = (changes: Partial<Note> = {}) =>
  baseNote({
    transcriptSegments: [
      { id: "a", timestamp: "", startedAt: T0, audioSource: "microphone", rawText: "Chào", cleanText: "Chào", speaker: "Lan" },
      { id: "b", timestamp: "", startedAt: T0 + 5, audioSource: "system", rawText: "Chốt", cleanText: "Chốt ngân sách" },
    ],
    ...changes,
  });

interface Page {
  mounted: Mounted;
  updates: Array<[string, Partial<Note>]>;
  evidence: string[][];
  setNote(note: Note): Promise<void>;
  setEvidenceShown(shown: boolean): Promise<void>;
  editor(): Editor;
  saved(): string[];
}

let page: Page | undefined;
afterEach(() => {
  vi.useRealTimers();
  page?.mounted.unmount();
  page = undefined;
});

async function load(initial: Note, options: { plain?: boolean; fresh?: boolean } = {}): Promise<Page & { shell?: FakeShell }> {
  const shell = await freshPage(options.plain);
  const { default: SummaryEditor } = (await import("./SummaryEditor")) as { default: ComponentType<SummaryEditorProps> };
  const updates: Array<[string, Partial<Note>]> = [];
  const evidence: string[][] = [];
  let setNote: (note: Note) => void = () => {};
  let setShown: (shown: boolean) => void = () => {};
  function Harness() {
    const [note, set] = useState(initial);
    const [shown, show] = useState(false);
    setNote = set;
    setShown = show;
    const model = {
      updateNote(id: string, changes: Partial<Note>) {
        updates.push([id, changes]);
        set((n) => (n.id === id ? { ...n, ...changes } : n));
      },
    };
    return (
      <SummaryEditor note={note} model={model} fresh={options.fresh} evidenceShown={shown} onEvidence={(ids) => evidence.push(ids)} />
    );
  }
  const mounted = await mount(<Harness />);
  page = {
    mounted,
    updates,
    evidence,
    setNote: async (note) => {
      await act(async () => setNote(note));
    },
    setEvidenceShown: async (shown) => {
      await act(async () => setShown(shown));
    },
    editor: () => (mounted.container.querySelector(".ProseMirror") as unknown as { editor: Editor }).editor,
    saved: () => updates.map(([, c]) => c.summaryMarkdown ?? "(other)"),
  };
  return { ...page, shell };
}

const edit = async (run: (editor: Editor) => void) => {
  await act(async () => run(page!.editor()));
};
const appendParagraph = (text: string) => (editor: Editor) =>
  editor.commands.insertContentAt(editor.state.doc.content.size, { type: "paragraph", content: [{ type: "text", text }] });
const blur = async () => {
  await act(async () => {
    page!.editor().view.dom.dispatchEvent(new FocusEvent("blur"));
  });
};
const quietTimers = () => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
const advance = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
};

/** The position range of a text inside the document. */
function find(editor: Editor, text: string): { from: number; to: number } {
  let found: { from: number; to: number } | undefined;
  editor.state.doc.descendants((node, pos) => {
    if (found || !node.isText) return;
    const at = node.text!.indexOf(text);
    if (at >= 0) found = { from: pos + at, to: pos + at + text.length };
  });
  if (!found) throw new Error(`no "${text}"`);
  return found;
}

describe("saving", () => {
  test.each<[string, string, string]>([
    ["headings of levels 2 and 3, bold", "## Ý chính\n\n### Chi tiết\n\nCó **điểm nhấn**.", "## Ý chính\n\n### Chi tiết\n\nCó **điểm nhấn**.\n\nthêm"],
    ["a level-1 heading becomes a paragraph", "# Lớn\n\nchữ", "Lớn\n\nchữ\n\nthêm"],
    ["bullets with evidence links", "- Một [09:05](#t=a)\n- Hai [09:06 +1](#t=b,c)", "- Một [09:05](#t=a)\n- Hai [09:06 +1](#t=b,c)\n\nthêm"],
    ["tasks, open, done and nested", "- [ ] Gửi báo giá\n- [x] Đặt phòng\n  - [ ] Kiểm tra máy chiếu", "- [ ] Gửi báo giá\n- [x] Đặt phòng\n  - [ ] Kiểm tra máy chiếu\n\nthêm"],
    ["&nbsp; lines and extra breaks cleaned", "a\n\n&nbsp;\n\n&nbsp;\n\n\n\nb", "a\n\nb\n\nthêm"],
  ])("round trip: %s, once after 400 ms of quiet", async (_, markdown, saved) => {
    await load(baseNote({ summaryMarkdown: markdown }));
    expect(page!.updates).toEqual([]);
    quietTimers();
    await edit(appendParagraph("thê"));
    await advance(200);
    await edit((e) => e.commands.insertContentAt(e.state.doc.content.size - 1, "m"));
    await advance(399);
    expect(page!.updates).toEqual([]);
    await advance(1);
    expect(page!.updates).toEqual([["n1", { summaryMarkdown: saved }]]);
    await advance(5000);
    expect(page!.updates).toHaveLength(1);
  });

  test("an edit left within 400 ms is saved once, on blur", async () => {
    await load(baseNote({ summaryMarkdown: "## A" }));
    quietTimers();
    await edit(appendParagraph("b"));
    await advance(100);
    await blur();
    expect(page!.saved()).toEqual(["## A\n\nb"]);
    await advance(1000);
    await blur();
    expect(page!.saved()).toEqual(["## A\n\nb"]);
  });

  test("a pending edit is saved when the editor goes away, and under its own note", async () => {
    await load(baseNote({ summaryMarkdown: "## A" }));
    quietTimers();
    await edit(appendParagraph("b"));
    await page!.setNote(baseNote({ id: "n2", summaryMarkdown: "## Khác" }));
    expect(page!.updates).toEqual([["n1", { summaryMarkdown: "## A\n\nb" }]]);
    expect(page!.editor().getText()).toBe("Khác");
    await advance(1000);
    expect(page!.updates).toHaveLength(1);
  });

  test("loading a note or replacing its summary from outside never saves", async () => {
    await load(baseNote({ summary: "• Ý một\n• Ý hai" }));
    expect(page!.editor().getHTML()).toContain("<li><p>Ý một</p></li>");
    quietTimers();
    await page!.setNote(baseNote({ summaryMarkdown: "## Từ máy khác\n\n- [ ] việc" }));
    await advance(1000);
    expect(page!.editor().getHTML()).toContain("<h2>Từ máy khác</h2>");
    expect(page!.updates).toEqual([]);
    await blur();
    expect(page!.updates).toEqual([]);
  });

  test("hidden evidence links are hidden by style only and stay in the saved text", async () => {
    await load(baseNote({ summaryMarkdown: "- Một [09:05](#t=a)" }));
    const wrapper = page!.mounted.container.querySelector(".summary-editor")!;
    expect(wrapper.classList.contains("evidence-hidden")).toBe(true);
    expect(page!.mounted.container.querySelector('a[href="#t=a"]')?.textContent).toBe("09:05");
    await page!.setEvidenceShown(true);
    expect(wrapper.classList.contains("evidence-hidden")).toBe(false);
    await edit(appendParagraph("x"));
    await blur();
    expect(page!.saved()).toEqual(["- Một [09:05](#t=a)\n\nx"]);
  });

  test("a fresh note's editor takes the focus, at the end", async () => {
    await load(baseNote({ summaryMarkdown: "Một\n\nHai" }), { fresh: true });
    const editor = page!.editor();
    // The editor takes the focus in an animation frame of its own.
    await vi.waitFor(() => expect(editor.isFocused).toBe(true), { timeout: 30_000 });
    expect(editor.state.selection.empty).toBe(true);
    expect(editor.state.selection.from).toBe(editor.state.doc.content.size - 1);
    page!.mounted.unmount();
    await load(baseNote({ summaryMarkdown: "Một" }));
    expect(page!.editor().isFocused).toBe(false);
  });

  test("the demo note is read-only and has no toolbar", async () => {
    await load(baseNote({ id: "demo", isDemo: true, summaryMarkdown: "## Mẫu" }));
    expect(page!.editor().isEditable).toBe(false);
    expect(page!.mounted.container.querySelector('[aria-label="Định dạng"]')).toBeNull();
  });
});

describe("link clicks are the page's", () => {
  const markdown = "Xem [09:05 +1](#t=a,b), [web](https://example.com/x), [thư](mailto:a@b.c) và [tệp](file:///etc/passwd)";
  test.each<[string, string, string[][], string[]]>([
    ["evidence highlights its segments", "#t=a,b", [["a", "b"]], []],
    ["http(s) opens in the browser", "https://example.com/x", [], ["https://example.com/x"]],
    ["mailto does nothing", "mailto:a@b.c", [], []],
    ["anything else does nothing", "file:///etc/passwd", [], []],
  ])("%s", async (_, href, evidence, opened) => {
    for (const demo of [false, true]) {
      const { shell } = await load(baseNote(demo ? { id: "demo", isDemo: true, summaryMarkdown: markdown } : { summaryMarkdown: markdown }));
      const link = page!.mounted.container.querySelector<HTMLAnchorElement>(`a[href="${href}"]`);
      // A link the editor refused to keep cannot be clicked at all: fine for the last two.
      if (link) {
        expect(link.getAttribute("target")).toBeNull();
        let allowed = true;
        await act(async () => {
          allowed = link.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0 }));
        });
        expect(allowed).toBe(false);
      } else {
        expect(evidence).toEqual([]);
      }
      expect(page!.evidence).toEqual(evidence);
      expect(shell!.calls.filter((c) => c.command === "open_link").map((c) => c.args.url)).toEqual(opened);
      page!.mounted.unmount();
      page = undefined;
    }
  });
});

const writeCall = (shell: FakeShell): FakeCall | undefined => shell.calls.filter((c) => c.command === "write_document").at(-1);
const progress = async (call: FakeCall, item: unknown) => {
  await act(async () => {
    (call.args.onProgress as { onmessage(item: unknown): void }).onmessage(item);
  });
};
const answer = async (call: FakeCall, markdown: string) => {
  await act(async () => call.resolve({ markdown, digest: [], incomplete: false }));
  await flush();
};
const text = () => page!.mounted.container.textContent ?? "";

describe("whole-summary rewrite", () => {
  async function openMenu() {
    await click(byText(page!.mounted.container, "button", "AI"));
  }

  test("presets: the transcript one only with transcript lines, the others disabled on an empty editor", async () => {
    await load(baseNote({ summaryMarkdown: "" }));
    await openMenu();
    const labels = () => [...page!.mounted.container.querySelectorAll<HTMLButtonElement>('[role="menuitem"]')].map((b) => [b.textContent, b.disabled]);
    expect(labels()).toEqual([
      ["Viết lại cho mạch lạc", true],
      ["Ngắn gọn hơn", true],
      ["Sắp xếp theo chủ đề", true],
    ]);
    const field = () => page!.mounted.container.querySelector<HTMLInputElement>('input[aria-label="Yêu cầu AI chỉnh bản tóm tắt"]')!;
    const send = () => field().form!.querySelector<HTMLButtonElement>('button[type="submit"]')!;
    const fill = async (value: string) => {
      await act(async () => {
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field(), value);
        field().dispatchEvent(new Event("input", { bubbles: true }));
      });
    };
    expect(field().maxLength).toBe(2000);
    // The request field needs transcript lines to work from.
    await fill("Thêm phần rủi ro");
    expect(send().disabled).toBe(true);
    page!.mounted.unmount();
    await load(withTranscript({ summaryMarkdown: "" }));
    await openMenu();
    expect(labels()).toEqual([
      ["Viết lại cho mạch lạc", true],
      ["Ngắn gọn hơn", true],
      ["Bổ sung từ transcript", false],
      ["Sắp xếp theo chủ đề", true],
    ]);
    await fill("Thêm phần rủi ro");
    expect(send().disabled).toBe(false);
  });

  test("live preview, saved once, undone; late progress ignored", async () => {
    const lines = ["[0:00:00] Lan: Chào", "[0:00:05] Chốt ngân sách"];
    const { shell } = await load(withTranscript({ summaryMarkdown: "## Cũ\n\n- một", digest: { size: lines.join("\n").length, parts: ["ghi chú"] } }));
    await openMenu();
    await click(byText(page!.mounted.container, "button", "Viết lại cho mạch lạc"));
    const call = writeCall(shell!)!;
    expect(call.wire.request).toEqual({
      title: "Họp tuần",
      lines,
      digest: ["ghi chú"],
      current: "## Cũ\n\n- một",
      kind: "summary",
      length: "medium",
      instruction: "Cải thiện cách viết: câu rõ ràng, mạch lạc, đúng chính tả; gộp ý trùng; giữ nguyên các ý và cấu trúc.",
    });
    expect(text()).toContain("AI đang chỉnh bản tóm tắt…");
    expect(page!.editor().isEditable).toBe(false);
    await progress(call, { stage: "reading", done: 1, total: 2, text: "" });
    await progress(call, { stage: "writing", done: 0, total: 0, text: "## Bản nháp" });
    expect(page!.editor().getHTML()).toContain("<h2>Bản nháp</h2>");
    expect(page!.updates).toEqual([]);
    await answer(call, "## Mới\n\n- hai");
    expect(page!.saved()).toEqual(["## Mới\n\n- hai"]);
    expect(page!.editor().isEditable).toBe(true);
    expect(text()).toContain("AI đã chỉnh xong.");
    await progress(call, { stage: "writing", done: 0, total: 0, text: "## Trễ" });
    expect(page!.editor().getHTML()).not.toContain("Trễ");
    await click(byText(page!.mounted.container, "button", "Hoàn tác thay đổi của AI"));
    expect(page!.saved()).toEqual(["## Mới\n\n- hai", "## Cũ\n\n- một"]);
    expect(text()).not.toContain("AI đã chỉnh xong.");
  });

  test("a stale digest is not sent", async () => {
    const { shell } = await load(withTranscript({ summaryMarkdown: "## Cũ", digest: { size: 3, parts: ["của bản cũ"] } }));
    await openMenu();
    await click(byText(page!.mounted.container, "button", "Ngắn gọn hơn"));
    expect((writeCall(shell!)!.wire.request as { digest: string[] }).digest).toEqual([]);
  });

  test("failure restores the summary and shows the writer's text", async () => {
    const { shell } = await load(withTranscript({ summaryMarkdown: "## Cũ" }));
    await openMenu();
    await click(byText(page!.mounted.container, "button", "Sắp xếp theo chủ đề"));
    const call = writeCall(shell!)!;
    await progress(call, { stage: "writing", done: 0, total: 0, text: "## Dở dang" });
    await act(async () => call.reject("Mất kết nối khi AI đang trả lời"));
    await flush();
    expect(page!.editor().getHTML()).toContain("<h2>Cũ</h2>");
    expect(page!.mounted.container.querySelector('[role="alert"]')?.textContent).toBe("Mất kết nối khi AI đang trả lời");
    expect(page!.updates).toEqual([]);
  });

  test("outside the application", async () => {
    await load(withTranscript({ summaryMarkdown: "## Cũ" }), { plain: true });
    await openMenu();
    await click(byText(page!.mounted.container, "button", "Viết lại cho mạch lạc"));
    expect(page!.mounted.container.querySelector('[role="alert"]')?.textContent).toBe("Hãy mở ứng dụng Quorvane để dùng AI.");
    expect(page!.editor().getHTML()).toContain("<h2>Cũ</h2>");
  });
});

describe("passage rewrite", () => {
  const bubble = () => document.querySelector(".summary-bubble");
  async function select(target: string | [string, string]) {
    await act(async () => {
      const e = page!.editor();
      const [a, b] = typeof target === "string" ? [target, target] : target;
      e.commands.focus();
      e.commands.setTextSelection({ from: find(e, a).from, to: find(e, b).to });
    });
    // The bubble follows the selection after a short debounce of its own.
    await vi.waitFor(() => expect(document.querySelector(".summary-bubble button")).not.toBeNull(), { timeout: 30_000, interval: 20 });
  }

  test.each<[string, string, string | [string, string], string, string, string]>([
    [
      "inside one sentence: sent with the sentence, answered inline",
      "## Ý chính\n\nChúng ta **chốt** ngân sách quý hai.\n\nHết.",
      ["chốt", "ngân sách"],
      "**chốt** ngân sách",
      "*duyệt* kinh phí",
      "## Ý chính\n\nChúng ta *duyệt* kinh phí quý hai.\n\nHết.",
    ],
    [
      "across blocks: whole blocks, answered with blocks",
      "Mở đầu.\n\nĐoạn một.\n\nĐoạn hai.\n\nKết.",
      ["một", "Đoạn hai"],
      "Đoạn một.\n\nĐoạn hai.",
      "- Ý một\n- Ý hai",
      "Mở đầu.\n\n- Ý một\n- Ý hai\n\nKết.",
    ],
    [
      "inline passage answered with several blocks",
      "Trước.\n\nMột câu dài có chữ giữa câu.",
      "chữ giữa",
      "chữ giữa",
      "phần A\n\nphần B",
      "Trước.\n\nMột câu dài có \n\nphần A\n\nphần B\n\n câu.",
    ],
  ])("%s", async (_, markdown, selection, passage, reply, saved) => {
    const { shell } = await load(baseNote({ summaryMarkdown: markdown }));
    await select(selection);
    expect(bubble()).not.toBeNull();
    await click(byText(document.body, ".summary-bubble button", "Sửa lỗi"));
    const call = writeCall(shell!)!;
    const request = call.wire.request as { current: string; instruction: string; lines: string[]; kind: string };
    expect(request.current).toBe(passage);
    expect(request.kind).toBe("selection");
    expect(request.lines).toEqual([]);
    expect(text()).toContain("AI đang viết lại đoạn đã chọn…");
    expect(document.querySelector(".summary-bubble")?.textContent).toBe("AI đang viết lại đoạn này…");
    await answer(call, reply);
    expect(page!.saved()).toEqual([saved]);
    expect(text()).toContain("AI đã chỉnh xong.");
  });

  test.each<[string, string, boolean]>([
    ["a sentence of the page's size goes along", "Chúng ta chốt ngân sách quý hai.", true],
    ["a sentence over 1,200 characters does not", "Chúng ta chốt ngân sách " + "rất ".repeat(300) + "dài.", false],
  ])("%s", async (_, sentence, withContext) => {
    const { shell } = await load(baseNote({ summaryMarkdown: sentence }));
    await select("ngân sách");
    await click(byText(document.body, ".summary-bubble button", "Viết lại"));
    const instruction = (writeCall(shell!)!.wire.request as { instruction: string }).instruction;
    const preset = "Viết lại cho rõ ràng, mạch lạc, tự nhiên hơn; giữ nguyên ý.";
    expect(instruction).toBe(withContext ? `${preset}\n\nĐoạn được chọn nằm trong câu sau (chỉ để hiểu ngữ cảnh, không viết lại phần ngoài đoạn được chọn): "${sentence}"` : preset);
  });

  test("the bubble goes when the focus leaves the editor for anything but the bubble", async () => {
    await load(baseNote({ summaryMarkdown: "Một đoạn văn." }));
    const outside = document.body.appendChild(document.createElement("button"));
    const leave = async (to: Element) => {
      await act(async () => {
        page!.editor().view.dom.dispatchEvent(new FocusEvent("blur", { relatedTarget: to }));
      });
    };
    await select("đoạn");
    await leave(document.querySelector(".summary-bubble input")!);
    expect(bubble()).not.toBeNull();
    await leave(outside);
    expect(bubble()).toBeNull();
    outside.remove();
  });

  test("a request of the field's full length goes without the context it would not fit with", async () => {
    const { shell } = await load(withTranscript({ summaryMarkdown: "Chúng ta chốt ngân sách quý hai." }));
    await select("ngân sách");
    const field = document.querySelector<HTMLInputElement>('.summary-bubble input[aria-label="Yêu cầu AI viết lại đoạn đã chọn"]')!;
    expect(field.maxLength).toBe(2000);
    const long = "Viết lại. ".repeat(200).trim() + "!";
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(field, long);
      field.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => {
      field.form!.requestSubmit();
    });
    await flush();
    expect((writeCall(shell!)!.wire.request as { instruction: string }).instruction).toBe(long);
  });

  test("'Chi tiết hơn' is listed with transcript lines and sends them with the current digest", async () => {
    const lines = ["[0:00:00] Lan: Chào", "[0:00:05] Chốt ngân sách"];
    const { shell } = await load(withTranscript({ summaryMarkdown: "Một đoạn văn.", digest: { size: lines.join("\n").length, parts: ["p"] } }));
    await select("đoạn");
    await click(byText(document.body, ".summary-bubble button", "Chi tiết hơn"));
    const request = writeCall(shell!)!.wire.request as { lines: string[]; digest: string[] };
    expect(request.lines).toEqual(lines);
    expect(request.digest).toEqual(["p"]);
  });

  test("failure leaves the text and shows the error", async () => {
    const { shell } = await load(baseNote({ summaryMarkdown: "Một đoạn văn." }));
    await select("đoạn");
    await click(byText(document.body, ".summary-bubble button", "Ngắn hơn"));
    await act(async () => writeCall(shell!)!.reject("Yêu cầu hoặc tài liệu hiện tại quá dài."));
    await flush();
    expect(page!.mounted.container.querySelector('[role="alert"]')?.textContent).toBe("Yêu cầu hoặc tài liệu hiện tại quá dài.");
    expect(page!.editor().getText()).toBe("Một đoạn văn.");
    expect(page!.updates).toEqual([]);
  });
});
