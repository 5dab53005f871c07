import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { ChatMessage, Note, TranscriptSegment } from "../lib/note-record";
import { settle, type FakeCall, type FakeShell } from "../shell/fake-shell";
import type { ChatAnswer } from "../shell/records";
import { freshPage } from "../test-support";
import { historyFor, liveWindow, type LiveEntry } from "./chat-history";
import type { LiveChat, NoteChat } from "./chat-models";

const msg = (role: string, content: string, extra: Partial<ChatMessage> = {}) =>
  ({ id: `${role}-${content.length}-${content.slice(0, 4)}`, role, content, createdAt: "2026-01-01T00:00:00.000Z", ...extra }) as ChatMessage;

describe("history of a request", () => {
  const long = "x".repeat(20_001);
  it.each<[string, unknown[], Array<[string, string]>]>([
    ["empty", [], []],
    ["newest alone too long sends nothing", [msg("user", "a"), msg("assistant", "b"), msg("user", long)], []],
    ["stops before the message past 20,000", [msg("user", "x".repeat(15_000)), msg("assistant", "x".repeat(6_000)), msg("user", "hỏi"), msg("assistant", "đáp")], [["user", "hỏi"], ["assistant", "đáp"]]],
    ["starts with a question", [msg("user", "q1"), msg("assistant", "a1"), msg("user", "q2"), msg("assistant", "a2")], [["user", "q1"], ["assistant", "a1"], ["user", "q2"], ["assistant", "a2"]]],
    [
      "ten newest, first assistant dropped",
      Array.from({ length: 11 }, (_, i) => msg(i % 2 ? "assistant" : "user", `m${i}`)),
      Array.from({ length: 9 }, (_, i) => [i % 2 ? "assistant" : "user", `m${i + 2}`] as [string, string]),
    ],
    [
      "images and quote lead the content",
      [msg("user", "Vì sao?", { images: ["data:image/jpeg;base64,a", "data:image/jpeg;base64,b"], quote: "giá tăng" }), msg("assistant", "Vì…")],
      [["user", '[Kèm 2 ảnh chụp màn hình]\nĐoạn trích: "giá tăng"\nVì sao?'], ["assistant", "Vì…"]],
    ],
    ["quote alone", [msg("user", "Dịch", { quote: "hello" })], [["user", 'Đoạn trích: "hello"\nDịch']]],
    ["turns from elsewhere with unknown roles or no text are left out", [msg("system", "x"), { role: "user" }, msg("user", "q"), null, msg("assistant", "a")], [["user", "q"], ["assistant", "a"]]],
  ])("%s", (_name, messages, expected) => {
    expect(historyFor(messages).map((t) => [t.role, t.content])).toEqual(expected);
  });
});

const entry = (i: number, atMs: number): LiveEntry => ({
  id: `e${i}`,
  timestamp: new Date(atMs).toISOString(),
  sourceText: `câu ${i}`,
  rawText: `câu ${i}`,
  audioSource: "microphone",
  translatedText: "",
  startedAt: atMs / 1000,
  generation: 1,
  language: "vi",
});
const T0 = Date.UTC(2026, 0, 5, 9, 0, 0);
const minute = 60_000;

describe("live transcript window", () => {
  const quick = Array.from({ length: 100 }, (_, i) => entry(i, T0 + i * 1200)); // 2 minutes in all
  // An hour: five old entries, then 25 within the last two and a half minutes.
  const hour = [
    ...[0, 10, 20, 30, 40].map((m, i) => entry(i, T0 + m * minute)),
    ...Array.from({ length: 25 }, (_, i) => entry(i + 5, T0 + 56.5 * minute + i * 6000)),
  ];
  const spread = Array.from({ length: 30 }, (_, i) => entry(i, T0 + i * 2 * minute));
  const ids = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => `e${from + i}`);
  it.each<[string, LiveEntry[], string[], string[]]>([
    ["100 entries in 2 minutes: the newest 80", quick, [], ids(20, 99)],
    ["back to the first entry older than 5 minutes, which is not sent", hour, [], ids(5, 29)],
    ["at least the newest 20", spread, [], ids(10, 29)],
    ["4 entries each side of a focused entry", spread, ["e3"], [...ids(0, 7), ...ids(10, 29)]],
    ["focus at the end stays in range", quick, ["e99", "e2"], [...ids(0, 6), ...ids(20, 99)]],
    ["no entries", [], ["e1"], []],
  ])("%s", (_name, entries, focus, expected) => {
    const got = liveWindow(entries, focus);
    expect(got.map((s) => s.id)).toEqual(expected);
    expect(got[0]?.cleanText).toBe(expected.length ? `câu ${expected[0].slice(1)}` : undefined);
  });
});

// ---- the chats against the command bridge ---------------------------------------------------------

let shell: FakeShell;
let bridge: typeof import("../shell/bridge").bridge;
let models: typeof import("./chat-models");
beforeEach(async () => {
  shell = (await freshPage())!;
  bridge = (await import("../shell/bridge")).bridge;
  models = await import("./chat-models");
});
afterEach(() => shell.uninstall());

const seg = (id: string, text: string): TranscriptSegment => ({
  id,
  timestamp: "2026-01-05T09:05:00.000Z",
  startedAt: 0,
  audioSource: "microphone",
  rawText: text,
  cleanText: text,
});
const answer = (text: string, extra: Partial<ChatAnswer> = {}): ChatAnswer => ({ answer: text, evidenceIds: [], followUps: [], incomplete: false, ...extra });
const image = (n: number) => ({ id: `i${n}`, url: `data:image/jpeg;base64,URL${n}`, thumb: `data:image/jpeg;base64,TH${n}` });

function noteWorld(initial: Note[], desktop = true) {
  let notes = initial;
  const saved: Array<{ id: string; messages: ChatMessage[] }> = [];
  let n = 0;
  const chat: NoteChat = models.createNoteChat({
    askNote: bridge.askNote,
    desktop,
    now: () => new Date("2026-02-01T10:00:00.000Z"),
    newId: () => `id${++n}`,
    notes: () => notes,
    setMessages(id, messages) {
      saved.push({ id, messages });
      notes = notes.map((x) => (x.id === id ? { ...x, chatMessages: messages } : x));
    },
  });
  return {
    chat,
    saved,
    note: (id: string) => notes.find((x) => x.id === id)!,
    edit(id: string, changes: Partial<Note>) {
      notes = notes.map((x) => (x.id === id ? { ...x, ...changes } : x));
    },
    asks: () => shell.calls.filter((c) => c.command === "ask_note"),
  };
}
const progress = (call: FakeCall, item: ChatAnswer) => (call.args.onProgress as { onmessage(i: unknown): void }).onmessage(item);

const base: Note = {
  id: "n1",
  title: "Họp giá",
  createdAt: "2026-01-05T09:00:00.000Z",
  updatedAt: "2026-01-05T09:30:00.000Z",
  duration: 60,
  groupID: null,
  summary: "Chốt giá mới",
  transcript: "09:05 · Hà: giá tăng",
};

describe("note chat", () => {
  it.each<[string, Partial<Note>, Record<string, unknown>]>([
    ["with segments: empty transcript", { transcriptSegments: [seg("a", "giá tăng")] }, { transcript: "", segments: [seg("a", "giá tăng")] }],
    ["without segments: the plain transcript", {}, { transcript: "09:05 · Hà: giá tăng", segments: [] }],
    ["an edited Markdown summary is sent as text", { summaryMarkdown: "## Quyết định\n\n- Chốt **giá** [09:05](#t=a)" }, { summary: "## Quyết định\n\n- Chốt **giá**" }],
  ])("request %s", async (_name, extra, expected) => {
    const world = noteWorld([{ ...base, ...extra, chatMessages: [msg("user", "trước"), msg("assistant", "đáp")] }]);
    world.chat.ask("n1", "  Ai phụ trách?  ", [image(1)]);
    await settle();
    const [call] = world.asks();
    expect(call.wire.request).toMatchObject({
      title: "Họp giá",
      question: "Ai phụ trách?",
      history: [
        { role: "user", content: "trước" },
        { role: "assistant", content: "đáp" },
      ],
      images: ["data:image/jpeg;base64,URL1"],
      ...expected,
    });
    expect(call.wire.request).not.toHaveProperty("live");
  });

  it("asks once while a question runs, shows progress, and appends both messages", async () => {
    const world = noteWorld([{ ...base, transcriptSegments: [seg("a", "giá tăng")] }]);
    world.chat.ask("n1", "Chốt gì?", [image(1), image(2)]);
    world.chat.ask("n1", "Chốt gì?");
    await settle();
    expect(world.asks()).toHaveLength(1);
    expect(world.chat.get().n1).toMatchObject({ pending: true, question: "Chốt gì?", answer: null });
    progress(world.asks()[0], answer("Đã chốt", { incomplete: true }));
    expect(world.chat.get().n1.answer?.answer).toBe("Đã chốt");
    world.asks()[0].resolve(answer("Đã chốt giá", { evidenceIds: ["a"], followUps: ["Khi nào?"] }));
    await settle();
    progress(world.asks()[0], answer("muộn", { incomplete: true }));
    expect(world.chat.get().n1).toBeUndefined();
    expect(world.note("n1").chatMessages).toEqual([
      { id: "id1", role: "user", content: "Chốt gì?", createdAt: "2026-02-01T10:00:00.000Z", images: ["data:image/jpeg;base64,TH1", "data:image/jpeg;base64,TH2"] },
      {
        id: "id2",
        role: "assistant",
        content: "Đã chốt giá",
        createdAt: "2026-02-01T10:00:00.000Z",
        evidenceIds: ["a"],
        followUps: ["Khi nào?"],
        incomplete: false,
      },
    ]);
  });

  it.each<[string, Partial<Note> | "segments"]>([
    ["summary edited", { summary: "Giá cũ" }],
    ["transcript edited", { transcript: "khác" }],
    ["segments replaced", "segments"],
  ])("a note changed while asking (%s) fails and keeps the history", async (_name, change) => {
    const history = [msg("user", "q"), msg("assistant", "a")];
    const world = noteWorld([{ ...base, transcriptSegments: [seg("a", "x")], chatMessages: history }]);
    world.chat.ask("n1", "Chốt gì?", [image(1)]);
    await settle();
    world.edit("n1", change === "segments" ? { transcriptSegments: [seg("a", "x")] } : change);
    world.asks()[0].resolve(answer("Đáp"));
    await settle();
    expect(world.chat.get().n1).toMatchObject({
      pending: false,
      question: "Chốt gì?",
      images: [image(1)],
      error: "Nội dung ghi chú đã thay đổi. Hãy gửi lại câu hỏi để dùng nội dung mới.",
    });
    expect(world.note("n1").chatMessages).toBe(history);
    expect(world.saved).toEqual([]);
  });

  it.each<[string, Note[], string, boolean, number]>([
    ["a missing note", [base], "n2", true, 0],
    ["a note being saved", [{ ...base, saving: true }], "n1", true, 0],
    ["a blank question", [base], "n1", true, 0],
    ["outside the application", [base], "n1", false, 0],
  ])("%s sends nothing", async (name, notes, id, desktop, count) => {
    const world = noteWorld(notes, desktop);
    world.chat.ask(id, name === "a blank question" ? "   " : "Hỏi");
    await settle();
    expect(world.asks()).toHaveLength(count);
    if (!desktop) expect(world.chat.get().n1?.error).toBe("Hãy mở ứng dụng Quorvane để hỏi đáp với AI.");
  });

  it("a failure keeps the question and images; clear waits for the question and then empties", async () => {
    const world = noteWorld([{ ...base, chatMessages: [msg("user", "q"), msg("assistant", "a")] }]);
    world.chat.ask("n1", "Hỏi", [image(3)]);
    await settle();
    world.chat.clear("n1");
    expect(world.saved).toEqual([]);
    world.asks()[0].reject("Hết phút dùng dịch vụ");
    await settle();
    expect(world.chat.get().n1).toMatchObject({ pending: false, question: "Hỏi", images: [image(3)], error: "Hết phút dùng dịch vụ" });
    world.chat.clear("n1");
    expect(world.saved).toEqual([{ id: "n1", messages: [] }]);
    expect(world.chat.get().n1).toBeUndefined();
  });

  it("one note's question does not block another", async () => {
    const world = noteWorld([base, { ...base, id: "n2" }]);
    world.chat.ask("n1", "A");
    world.chat.ask("n2", "B");
    await settle();
    expect(world.asks().map((c) => (c.wire.request as { question: string }).question)).toEqual(["A", "B"]);
  });
});

describe("live chat", () => {
  function liveWorld(entries: LiveEntry[]) {
    let n = 0;
    const chat: LiveChat = models.createLiveChat({
      askNote: bridge.askNote,
      desktop: true,
      now: () => new Date("2026-02-01T10:00:00.000Z"),
      newId: () => `id${++n}`,
      source: () => ({ title: "Cuộc họp đang diễn ra", summary: "Đang bàn giá", entries }),
    });
    return { chat, asks: () => shell.calls.filter((c) => c.command === "ask_note") };
  }
  const entries = Array.from({ length: 30 }, (_, i) => entry(i, T0 + i * 2 * minute));

  it("sends the window, the quote and live; the label stands for the question", async () => {
    const world = liveWorld(entries);
    world.chat.ask({ question: "Giải thích đoạn trích này", label: "Giải thích", quote: "  giá tăng ", focusIds: ["e2"], images: [image(1)] });
    world.chat.ask({ question: "lần hai" });
    await settle();
    expect(world.asks()).toHaveLength(1);
    const request = world.asks()[0].wire.request as Record<string, unknown>;
    expect(request).toMatchObject({
      title: "Cuộc họp đang diễn ra",
      summary: "Đang bàn giá",
      transcript: "",
      history: [],
      question: "Giải thích đoạn trích này",
      quote: "giá tăng",
      live: true,
      images: ["data:image/jpeg;base64,URL1"],
    });
    expect((request.segments as TranscriptSegment[]).map((s) => s.id)).toEqual([...Array.from({ length: 7 }, (_, i) => `e${i}`), ...Array.from({ length: 20 }, (_, i) => `e${i + 10}`)]);
    world.asks()[0].resolve(answer("Nghĩa là…", { evidenceIds: ["e2"] }));
    await settle();
    expect(world.chat.get().messages.map((m) => [m.role, m.content, m.quote, m.images])).toEqual([
      ["user", "Giải thích", "giá tăng", ["data:image/jpeg;base64,TH1"]],
      ["assistant", "Nghĩa là…", undefined, undefined],
    ]);
    world.chat.ask({ question: "Tiếp?" });
    await settle();
    expect((world.asks()[1].wire.request as Record<string, unknown>).history).toEqual([
      { role: "user", content: '[Kèm 1 ảnh chụp màn hình]\nĐoạn trích: "giá tăng"\nGiải thích' },
      { role: "assistant", content: "Nghĩa là…" },
    ]);
    expect(world.asks()[1].wire.request).not.toHaveProperty("quote");
  });

  it("a reset drops the question in flight: its progress, answer and error are ignored", async () => {
    const world = liveWorld(entries);
    world.chat.ask({ question: "A" });
    await settle();
    world.chat.reset();
    progress(world.asks()[0], answer("muộn", { incomplete: true }));
    world.asks()[0].resolve(answer("muộn"));
    await settle();
    expect(world.chat.get()).toEqual({ messages: [], status: models.IDLE_LIVE });
    world.chat.ask({ question: "B" });
    await settle();
    world.asks()[1].reject("Mất kết nối khi AI đang trả lời");
    await settle();
    expect(world.chat.get().status).toMatchObject({ pending: false, request: { question: "B" }, error: "Mất kết nối khi AI đang trả lời" });
    world.chat.dismissError();
    expect(world.chat.get().status).toEqual(models.IDLE_LIVE);
  });
});
