import { act, useRef, useState, useSyncExternalStore } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../test-support";
import type { LiveEntry } from "./chat-history";

let shell: FakeShell;
let page: Mounted | undefined;
beforeEach(async () => {
  shell = (await freshPage())!;
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  shell.uninstall();
  window.getSelection()?.removeAllRanges();
});

const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const entry = (i: number, text: string): LiveEntry => ({
  id: `e${i}`,
  timestamp: new Date(T0 + i * 60_000).toISOString(),
  sourceText: text,
  rawText: text,
  audioSource: "system",
  translatedText: "",
  startedAt: (T0 + i * 60_000) / 1000,
  generation: 1,
  language: "en",
  speaker: i === 1 ? "Lan" : null,
});
const TALK = [entry(0, "We should ship the pricing page on Friday."), entry(1, "Budget approval is still pending."), entry(2, "Ừ.")];

async function show(entries: LiveEntry[]) {
  const { bridge } = await import("../shell/bridge");
  const { createLiveChat, LiveAskIsland } = await import("./index");
  const chat = createLiveChat({
    askNote: bridge.askNote,
    desktop: true,
    now: () => new Date(T0),
    newId: () => crypto.randomUUID(),
    source: () => ({ title: "Cuộc họp đang diễn ra", summary: "Đang bàn", entries }),
  });
  const holds: boolean[] = [];
  function Host() {
    const snapshot = useSyncExternalStore(chat.subscribe, chat.get);
    const transcript = useRef<HTMLDivElement>(null);
    const summary = useRef<HTMLDivElement>(null);
    const [, setHeld] = useState(false);
    return (
      <main className="main-stage">
        <div className="transcript" ref={transcript}>
          {entries.map((e) => (
            <article key={e.id} data-entry-id={e.id}>
              <p>{e.sourceText}</p>
            </article>
          ))}
        </div>
        <div className="summary" ref={summary}>
          <p>Tóm tắt: chốt giá.</p>
        </div>
        <p className="elsewhere">Chữ ở ngoài bản ghi</p>
        <LiveAskIsland
          chat={{ ...snapshot, ask: chat.ask, reset: chat.reset, dismissError: chat.dismissError }}
          entries={entries}
          transcript={transcript}
          summary={summary}
          onHold={(h) => {
            holds.push(h);
            setHeld(h);
          }}
        />
      </main>
    );
  }
  page = await mount(<Host />);
  return { root: page.container, chat, holds };
}

const pill = (root: HTMLElement) => root.querySelector<HTMLButtonElement>(".live-ask-island .note-chat-pill");
const asks = () => shell.calls.filter((c) => c.command === "ask_note");
const key = async (init: KeyboardEventInit) => {
  await act(async () => void document.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, ...init })));
};
async function select(node: Node, start: number, end: number) {
  const range = document.createRange();
  range.setStart(node, start);
  range.setEnd(node, end);
  const selection = window.getSelection()!;
  selection.removeAllRanges();
  selection.addRange(range);
  await act(async () => void document.dispatchEvent(new Event("pointerup", { bubbles: true })));
}
const textOf = (root: HTMLElement, selector: string) => root.querySelector(selector)!.firstChild!;
const bar = () => document.querySelector(".ask-selection-bar");

describe("live question island", () => {
  it("before anything is said the pill waits and the box is disabled", async () => {
    const { root } = await show([]);
    expect(pill(root)?.textContent).toBe("Hỏi AI khi có lời nói");
    expect(pill(root)?.disabled).toBe(true);
    expect(pill(root)?.title).toBe("Hỏi AI (Ctrl+J) · hoặc bôi đen một đoạn transcript hay tóm tắt");
    await key({ key: "j", ctrlKey: true });
    const input = root.querySelector<HTMLInputElement>(".live-ask-card input[type=text]")!;
    expect(input.disabled).toBe(true);
    expect(input.placeholder).toBe("Chờ có lời nói để hỏi…");
  });

  it("Ctrl-J opens and closes; a question is sent with the window and the island reopens on the answer", async () => {
    const { root } = await show(TALK);
    expect(pill(root)?.textContent).toBe("Hỏi AI về cuộc họp");
    await key({ key: "j", ctrlKey: true });
    expect(root.querySelector(".live-ask-card")).not.toBeNull();
    expect(root.textContent).toContain("Bôi đen một đoạn transcript hoặc tóm tắt để Hỏi, Giải thích, Dịch hoặc Gợi ý trả lời");
    await key({ key: "j", ctrlKey: true });
    expect(root.querySelector(".live-ask-card")).toBeNull();
    await key({ key: "j", ctrlKey: true });
    const input = root.querySelector<HTMLInputElement>(".live-ask-card input[type=text]")!;
    expect(document.activeElement).toBe(input);
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "Ai duyệt ngân sách?");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => input.form!.requestSubmit());
    await flush();
    expect(pill(root)?.textContent).toBe("Đang đọc transcript…");
    expect(asks()[0].wire.request).toMatchObject({ question: "Ai duyệt ngân sách?", live: true, transcript: "", summary: "Đang bàn" });
    await act(async () => asks()[0].resolve({ answer: "Chưa ai duyệt.", evidenceIds: ["e1"], followUps: ["Khi nào duyệt?"], incomplete: false }));
    await flush();
    expect(root.querySelector(".live-ask-card .chat-message.assistant")?.textContent).toContain("Chưa ai duyệt.");
    expect(root.querySelector(".chat-evidence summary")?.textContent).toBe("Căn cứ · 1");
    const evidence = root.querySelector<HTMLButtonElement>(".chat-evidence-list button")!;
    expect(evidence.textContent).toMatch(/^\d\d:\d\d · Lan$/);
    expect(byText(root, ".chat-suggestions button", "Khi nào duyệt?")).toBeDefined();
    await click(evidence);
    expect(root.querySelector('[data-entry-id="e1"]')!.classList.contains("evidence-flash")).toBe(true);
    expect(root.querySelector(".live-ask-card")).toBeNull();
  });

  it.each<[string, (root: HTMLElement) => [Node, number, number], string | null]>([
    ["inside the transcript, widened to words", (root) => [textOf(root, '[data-entry-id="e1"] p'), 9, 14], "approval"],
    ["inside the summary", (root) => [textOf(root, ".summary p"), 0, 8], "Tóm tắt:"],
    ["outside the transcript and the summary", (root) => [textOf(root, ".elsewhere"), 0, 6], null],
    ["shorter than two characters", (root) => [textOf(root, '[data-entry-id="e2"] p'), 0, 1], null],
  ])("a selection %s", async (_name, where, expected) => {
    const { root, holds } = await show(TALK);
    const [node, start, end] = where(root);
    await select(node, start, end);
    if (expected === null) {
      expect(bar()).toBeNull();
      return;
    }
    expect(bar()?.getAttribute("aria-label")).toBe("Hỏi AI về đoạn đã chọn");
    expect([...bar()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Hỏi", "Giải thích", "Dịch", "Gợi ý trả lời"]);
    expect(holds[holds.length - 1]).toBe(true);
    await click(byText(bar()!, "button", "Dịch"));
    const request = asks()[0].wire.request as Record<string, unknown>;
    expect(request.quote).toBe(expected);
    expect(request.question).toMatch(/^Dịch đoạn trích sang tiếng Việt tự nhiên\./);
    expect(bar()).toBeNull();
  });

  it("Hỏi takes the selection as the quote, and an error offers Thử lại and Bỏ qua", async () => {
    const { root } = await show(TALK);
    await select(textOf(root, '[data-entry-id="e0"] p'), 3, 11);
    await click(byText(bar()!, "button", "Hỏi"));
    expect(root.querySelector(".live-ask-quote")?.textContent).toBe("“should ship”");
    const input = root.querySelector<HTMLInputElement>(".live-ask-card input[type=text]")!;
    expect(input.placeholder).toBe("Hỏi về đoạn này…");
    await act(async () => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, "Nghĩa là gì?");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => input.form!.requestSubmit());
    await flush();
    expect(asks()[0].wire.request).toMatchObject({ question: "Nghĩa là gì?", quote: "should ship" });
    await act(async () => asks()[0].reject("Dịch vụ đang bận"));
    await flush();
    expect(root.querySelector(".chat-error")?.textContent).toContain("Dịch vụ đang bận");
    await click(byText(root, ".chat-error button", "Thử lại"));
    expect(asks()[1].wire.request).toMatchObject({ question: "Nghĩa là gì?", quote: "should ship" });
    await act(async () => asks()[1].reject("Dịch vụ đang bận"));
    await flush();
    await click(byText(root, ".chat-error button", "Bỏ qua"));
    expect(root.querySelector(".chat-error")).toBeNull();
  });
});
