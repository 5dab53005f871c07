import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Note } from "../lib/note-record";
import { sessionFixture, type SessionFixture } from "./controller-fixture";
import { audioIssueText } from "./worker-message";

const tick = () => vi.advanceTimersByTimeAsync(0);
const T0 = Date.parse("2026-03-02T09:00:00Z");

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function ready(options?: Parameters<typeof sessionFixture>[0]): Promise<SessionFixture> {
  const f = sessionFixture(options);
  f.controller.init();
  await tick();
  f.worker({ type: "connected", tts_available: false });
  await tick();
  return f;
}

async function meeting(options?: Parameters<typeof sessionFixture>[0]) {
  const f = await ready(options);
  await f.controller.startMeeting("microphone");
  await tick();
  return f;
}

const savedNotes = (f: SessionFixture): Note[][] =>
  f.commands("save_notes").map((c) => (c.args.payload as { notes: Note[] }).notes);
const sourceTexts = (note: Note) => (note.transcriptSegments ?? []).map((s) => s.cleanText);
const eightWords = "chúng ta sẽ chốt ngân sách thứ sáu";
const sevenWords = "chúng ta sẽ chốt ngân sách tuần";

describe("start-up", () => {
  it("starts the worker once its messages are heard, and reports the sign-in state", async () => {
    const f = sessionFixture({ signedIn: false });
    f.controller.init();
    await tick();
    expect(f.commands("start_worker")).toHaveLength(1);
    expect(f.st().status).toBe("Bấm Đăng nhập ở góc trái dưới để bắt đầu");
  });

  it("outside the application only says so", () => {
    const f = sessionFixture({ desktop: false });
    f.controller.init();
    expect(f.st().status).toBe("Hãy mở ứng dụng Quorvane để sử dụng");
    expect(f.sent).toEqual([]);
  });

  it("a start asked before the worker is ready waits for it", async () => {
    const f = sessionFixture();
    f.controller.init();
    await tick();
    await f.controller.startMeeting("microphone");
    expect(f.st()).toMatchObject({ busy: true, status: "Đang kết nối…" });
    expect(f.commands("start_capture")).toHaveLength(0);
    f.worker({ type: "connected" });
    await tick();
    expect(f.commands("start_capture")).toEqual([{ command: "start_capture", args: { source: "microphone", feature: "meeting_note" } }]);
    expect(f.st()).toMatchObject({ capturing: true, meetingActive: true, busy: false });
  });

  it("a meeting without a session asks for sign-in", async () => {
    const f = await ready({ signedIn: false });
    await f.controller.startMeeting();
    expect(f.commands("request_sign_in")).toHaveLength(1);
    expect(f.commands("start_capture")).toHaveLength(0);
    expect(f.st().status).toBe("Bấm Đăng nhập ở góc trái dưới để bắt đầu");
  });
});

describe("worker messages", () => {
  it("keeps only lines of the current session", async () => {
    const f = await meeting();
    const g = f.st().generation;
    for (const generation of [g - 1, g + 1, String(g), null, undefined]) f.line("câu của phiên khác", { generation });
    expect(f.st().entries).toHaveLength(0);
    f.line("câu của phiên này");
    expect(f.st().entries.map((e) => e.sourceText)).toEqual(["câu của phiên này"]);
    await f.controller.stop({ title: "Họp" });
    await tick();
    await f.controller.startMeeting("microphone");
    f.line("dòng trễ của cuộc họp trước", { generation: g });
    expect(f.st().entries).toHaveLength(0);
  });

  it.each([
    ["an 8-word repeat within 90 s is shown once", eightWords, eightWords.toUpperCase(), 30_000, 1],
    ["a 7-word repeat is shown twice", sevenWords, sevenWords, 30_000, 2],
    ["an 8-word repeat after 90 s is shown again", eightWords, eightWords, 91_000, 2],
  ])("%s", async (_name, first, second, gap, shown) => {
    const f = await meeting();
    f.line(first);
    vi.setSystemTime(Date.now() + gap);
    f.line(second);
    expect(f.st().entries).toHaveLength(shown);
  });

  it("wrong-typed or unusable messages change nothing", async () => {
    const f = await meeting();
    f.line("câu đầu");
    const before = f.st();
    const g = before.generation;
    const bad: unknown[] = [
      null,
      "transcript",
      [],
      { type: 7 },
      { type: "transcript", generation: g, text: 42 },
      { type: "transcript", generation: g, text: ["a"] },
      { type: "transcript_interim", generation: g, text: { t: 1 } },
      { type: "live_translation", generation: g, id: 5, text: "x" },
      { type: "speaker_update", generation: g, id: { x: 1 }, speaker: "A" },
      { type: "speaker_rename", generation: g, previous: 1, speaker: "B" },
      { type: "asr_status", generation: g, source: 1, state: "connected" },
      { type: "transcript_retract", generation: g, id: null },
    ];
    for (const m of bad) expect(() => f.worker(m)).not.toThrow();
    const after = f.st();
    expect(after.entries).toBe(before.entries);
    expect(after.translationBlocks).toBe(before.translationBlocks);
    expect(after.interimTranscripts).toBe(before.interimTranscripts);
    expect(after.status).toBe(before.status);
  });

  it.each([
    ["Loading services…", "Đang khởi động…", false],
    ["Service connection closed", "Đã dừng", false],
    ["Service failed to start", "Không thể khởi động", false],
    ["worker missing", "Không thể khởi động", false],
    ["Something else", "Something else", true],
  ])("worker-status %j → %j", async (value, shown, stillReady) => {
    const f = await ready();
    f.fire("worker-status", value);
    expect(f.st().status).toBe(shown);
    expect(f.st().ready).toBe(stillReady);
  });

  it.each([
    ["connecting", "● Đã nhận micro · đang kết nối nhận diện…"],
    ["connected", "● Đang nhận diện micro"],
    ["reconnecting", "Mất kết nối nhận diện micro · đang kết nối lại…"],
  ])("asr_status %s sets the status", async (state, shown) => {
    const f = await meeting();
    f.current({ type: "asr_status", source: "microphone", state });
    expect(f.st().status).toBe(shown);
    expect(f.st().recognitionSources.microphone).toBe(state);
  });

  it.each([
    ["ASR reconnecting (3)", "Mất kết nối máy chủ nhận diện · đang kết nối lại…"],
    ["ASR audio backlog full", "Kết nối nhận diện chậm · đã bỏ qua âm thanh cũ để tiếp tục trực tiếp"],
    ["ASR audio queue full", "Mạng chậm · đã bỏ qua một đoạn âm thanh"],
    ["Quorvane credit exhausted", "Đã hết phút sử dụng · xem tài khoản ở góc trái dưới"],
    ["Quorvane signed out", "Phiên đăng nhập đã hết · đăng nhập lại ở góc trái dưới"],
    ["disk on fire", "Đã xảy ra lỗi xử lý âm thanh · đang thử lại"],
    [undefined, "Đã xảy ra lỗi xử lý âm thanh · đang thử lại"],
  ])("audio issue %j", (message, shown) => {
    expect(audioIssueText(message)).toBe(shown);
  });

  it("after a warning the next interim line restores the status", async () => {
    const f = await meeting();
    f.worker({ type: "warning", message: "ASR audio queue full" });
    expect(f.st().status).toBe("Mạng chậm · đã bỏ qua một đoạn âm thanh");
    f.current({ type: "transcript_interim", text: "xin", source: "system" });
    expect(f.st().status).toBe("● Đang nhận diện âm thanh máy");
    expect(f.st().interimTranscripts).toMatchObject([{ text: "xin", source: "system" }]);
  });

  it("a level above silence says sound arrived, until recognition reports", async () => {
    const f = await meeting();
    f.fire("audio-source-status", { source: "microphone", state: "level", level: 3 });
    expect(f.st().audioLevels.microphone).toBe(1);
    expect(f.st().status).toBe("● Đã nhận âm thanh · đang kết nối nhận diện…");
    f.fire("audio-source-status", { source: "system", state: "level", level: "loud" });
    expect(f.st().audioLevels.system).toBe(0);
  });
});

describe("listening only in Vietnamese", () => {
  it("shows the last 8 of 10 utterances, and two sessions in a row each save their own lines", async () => {
    const f = await ready();
    f.controller.setSourceLanguage("vi");
    await f.controller.start("microphone");
    for (let i = 1; i <= 10; i++) f.line(`câu A${i}`);
    expect(f.st().entries.map((e) => e.sourceText)).toEqual([3, 4, 5, 6, 7, 8, 9, 10].map((i) => `câu A${i}`));
    await f.controller.stop();
    await tick();
    await f.controller.start("microphone");
    for (let i = 1; i <= 5; i++) f.line(`câu B${i}`);
    await f.controller.stop();
    await tick();
    const saves = savedNotes(f);
    expect(saves).toHaveLength(2);
    expect(sourceTexts(saves[0][0])).toEqual([3, 4, 5, 6, 7, 8, 9, 10].map((i) => `câu A${i}`));
    expect(sourceTexts(saves[1][0])).toEqual([1, 2, 3, 4, 5].map((i) => `câu B${i}`));
    expect(saves[1][0].source).toBe("translate");
  });

  it("a meeting cannot be started over a listening session", async () => {
    const f = await ready();
    await f.controller.start("microphone");
    f.line("đang nghe");
    const entries = f.st().entries;
    await f.controller.startMeeting("both");
    expect(f.st().entries).toBe(entries);
    expect(f.st().meetingActive).toBe(false);
    expect(f.commands("start_capture")).toHaveLength(1);
  });
});

describe("paragraph translation", () => {
  async function english() {
    const f = await ready();
    f.controller.setSourceLanguage("en");
    await f.controller.startMeeting("system");
    await tick();
    f.answer("translate_text", () => "bản dịch");
    return f;
  }
  const english40 = Array.from({ length: 40 }, (_, i) => `word${i}`).join(" ");

  it("translates 4 s after the last foreign line", async () => {
    const f = await english();
    f.line(english40, { language: "en" });
    await vi.advanceTimersByTimeAsync(3_900);
    expect(f.commands("translate_text")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(f.commands("translate_text")).toEqual([
      { command: "translate_text", args: { text: english40, sourceLanguage: "en", previousContext: "" } },
    ]);
    await tick();
    const block = f.st().translationBlocks[0];
    expect(block).toMatchObject({ kind: "paragraph", translatedText: "bản dịch", pending: false });
  });

  it("translates at the latest 20 s after the first waiting line of a steady flow", async () => {
    const f = await english();
    f.line("a few words more", { language: "en" });
    for (let t = 3; t <= 18; t += 3) {
      await vi.advanceTimersByTimeAsync(3_000);
      f.line("a few words more", { language: "en" });
    }
    await vi.advanceTimersByTimeAsync(1_900);
    expect(f.commands("translate_text")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(f.commands("translate_text")).toHaveLength(1);
  });

  it("translates at once from 80 waiting words", async () => {
    const f = await english();
    f.line(english40, { language: "en", id: "u1" });
    f.line(english40.replaceAll("word", "term"), { language: "en", id: "u2" });
    await tick();
    expect(f.commands("translate_text")).toHaveLength(1);
  });

  it.each([
    [["zh", "zh", "en", "en", "en"], "en"],
    [["zh", "zh", "zh", "en", "en"], "zh"],
  ])("waiting lines %j are requested as %s", async (languages, expected) => {
    const f = await ready();
    f.controller.setSourceLanguage("auto");
    await f.controller.startMeeting("system");
    for (const language of languages) f.line("some words", { language });
    await vi.advanceTimersByTimeAsync(4_000);
    expect(f.commands("translate_text")[0].args.sourceLanguage).toBe(expected);
  });

  it("a failed paragraph is marked and said", async () => {
    const f = await english();
    f.answer("translate_text", () => {
      throw "Command translate_text not found";
    });
    f.line(english40, { language: "en" });
    await vi.advanceTimersByTimeAsync(4_000);
    expect(f.st().translationBlocks[0]).toMatchObject({ translatedText: "Chưa dịch được đoạn này.", failed: true, pending: false });
    expect(f.st().translationStatus).toBe("Không dịch được: Command translate_text not found");
  });
});

describe("summaries and titles", () => {
  const summary = (tldr: string, title?: string) => ({
    tldr,
    title,
    keyPoints: [],
    decisions: [],
    tentativeDecisions: [],
    unresolvedTopics: [],
    actionItems: [],
    openQuestions: [],
    deferred: [],
  });

  it("an answer for a discarded meeting is not shown", async () => {
    const f = await meeting();
    f.hold("summarize_segments");
    f.line("câu đầu tiên của cuộc họp");
    expect(f.held).toHaveLength(1);
    await f.controller.stop(undefined, true);
    await tick();
    f.held[0].resolve(summary("tóm tắt muộn"));
    await tick();
    expect(f.st().overallSummary).toBe("");
    expect(f.st().summaryStatus).toBe("Đã bỏ cuộc họp · không lưu ghi chú");
  });

  it.each([
    ["the typed title wins", "  Họp ngân sách  ", "Tiêu đề AI", "Họp ngân sách"],
    ["an empty title takes the summary's title", "", "Tiêu đề AI", "Tiêu đề AI"],
    ["without either, the automatic title", "", undefined, "Cuộc họp · "],
  ])("%s", async (_name, typed, aiTitle, expected) => {
    const f = await meeting();
    f.answer("summarize_segments", () => summary("tóm tắt", aiTitle));
    f.line("câu đầu tiên");
    await f.controller.stop({ title: typed });
    await tick();
    const note = savedNotes(f).at(-1)![0];
    expect(note.title.startsWith(expected)).toBe(true);
    if (expected === "Cuộc họp · ") expect(note.title).toMatch(/^Cuộc họp · \d/);
  });

  it("when the final summary fails, the rest is summarised on top of the running one", async () => {
    const f = await meeting();
    const requests: Array<{ segments: unknown[]; previous: unknown }> = [];
    let fail = false;
    f.answer("summarize_segments", (args) => {
      requests.push({ segments: args.segments as unknown[], previous: args.previousSummary });
      if (fail && args.previousSummary === null) throw "mạng lỗi";
      return summary(`tóm tắt ${requests.length}`);
    });
    f.line("câu một");
    await tick();
    f.line("câu hai");
    fail = true;
    await f.controller.stop({ title: "T" });
    await tick();
    expect(requests.map((r) => r.segments.length)).toEqual([1, 2, 1]);
    expect(savedNotes(f).at(-1)![0].structuredSummary!.tldr).toBe("tóm tắt 3");
  });

  it("when everything was summarised and the final summary fails, the running one is kept and the failure said", async () => {
    const f = await meeting();
    let calls = 0;
    f.answer("summarize_segments", () => {
      if (++calls > 1) throw "Command summarize_segments not found";
      return summary("tóm tắt chạy");
    });
    f.line("câu một");
    await tick();
    await f.controller.stop({ title: "T" });
    await tick();
    expect(savedNotes(f).at(-1)![0].structuredSummary!.tldr).toBe("tóm tắt chạy");
    expect(f.st().summaryStatus).toBe("Chưa tạo được bản tổng kết cuối: Command summarize_segments not found");
  });
});

describe("stopping", () => {
  it("goes on 10 s after the worker leaves speaker labels unanswered", async () => {
    const f = await meeting({ autoDiarization: false });
    f.line("câu một");
    const stopped = f.controller.stop({ title: "Họp" });
    await vi.advanceTimersByTimeAsync(9_900);
    expect(f.commands("save_notes")).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(100);
    await stopped;
    expect(f.st().diarizationStatus).toBe("Hết thời gian chờ; một số nhãn người nói vẫn tạm thời.");
    expect(savedNotes(f)).toHaveLength(1);
    expect(f.workerSent("reset").at(-1)).toMatchObject({ generation: f.st().generation });
  });

  it("stores the meeting as a note and then deletes the draft", async () => {
    const f = await meeting();
    f.line("câu một", { id: "u1" });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f.commands("save_draft")).toHaveLength(1);
    await f.controller.stop({ title: "Họp", groupID: "g1" });
    await tick();
    const note = savedNotes(f).at(-1)![0];
    expect(note).toMatchObject({ title: "Họp", groupID: "g1", source: "meeting" });
    expect(note).not.toHaveProperty("saving");
    expect(sourceTexts(note)).toEqual(["câu một"]);
    expect(f.notes()[1]).not.toHaveProperty("saving");
    const order = f.sent.map((c) => c.command).filter((c) => c === "save_notes" || c === "clear_draft");
    expect(order).toEqual(["save_notes", "clear_draft"]);
    expect(f.saving().id).toBe("");
  });

  it("a failed save keeps the draft and says why", async () => {
    const f = await meeting();
    f.line("câu một");
    f.answer("save_notes", () => {
      throw "ổ đĩa đầy";
    });
    await f.controller.stop({ title: "Họp" });
    await tick();
    expect(f.commands("save_draft").length).toBeGreaterThan(0);
    expect(f.commands("clear_draft")).toHaveLength(0);
    expect(f.st().status).toBe("Không lưu được ghi chú: ổ đĩa đầy");
  });

  it("discarding leaves no note and no draft", async () => {
    const f = await meeting();
    f.line("câu một");
    await f.controller.stop(undefined, true);
    await tick();
    expect(f.commands("save_notes")).toHaveLength(0);
    expect(f.commands("clear_draft")).toHaveLength(1);
    expect(f.notes().map((n) => n.id)).toEqual(["demo"]);
    expect(f.st().entries).toEqual([]);
    expect(f.workerSent("finish_diarization")).toHaveLength(0);
  });

  it("the live chat starts empty with each meeting, its questions go into the note, a discard drops them", async () => {
    const f = await ready();
    f.live.messages = [{ id: "old", role: "user", content: "trước", createdAt: "" }];
    await f.controller.startMeeting("microphone");
    await tick();
    expect(f.live).toEqual({ messages: [], resets: 1 });
    f.line("câu một");
    const asked = [
      { id: "q", role: "user" as const, content: "Giải thích", quote: "câu một", createdAt: "2026-03-02T09:01:00.000Z" },
      { id: "a", role: "assistant" as const, content: "Nghĩa là…", evidenceIds: [], followUps: [], createdAt: "2026-03-02T09:01:00.000Z" },
    ];
    f.live.messages = asked;
    await f.controller.stop({ title: "Họp" });
    await tick();
    const saved = savedNotes(f);
    expect(saved[saved.length - 1][0].chatMessages).toEqual(asked);
    await f.controller.startMeeting("microphone");
    await tick();
    f.line("câu hai");
    f.live.messages = asked;
    await f.controller.stop(undefined, true);
    await tick();
    expect(f.live).toEqual({ messages: [], resets: 3 });
  });

  it("a stop that fails on the way says so and still stores the note", async () => {
    const f = await meeting();
    f.line("câu một");
    f.answer("stop_capture", () => {
      throw "thiết bị bận";
    });
    await f.controller.stop({ title: "Họp" });
    await tick();
    expect(f.st().status).toBe("Không dừng được capture: thiết bị bận");
    expect(savedNotes(f)).toHaveLength(1);
  });
});

describe("pause and resume", () => {
  it("switches both sources off and back on, system audio first, and leaves the pause out of the duration", async () => {
    const f = await ready();
    await f.controller.startMeeting("both");
    f.line("trước khi nghỉ");
    vi.setSystemTime(T0 + 60_000);
    await f.controller.pause();
    expect(f.st()).toMatchObject({ paused: true, microphoneOn: false, systemAudioOn: false });
    expect(f.st().status).toBe("⏸ Đã tạm dừng · không ghi và không tính giờ");
    const switched = () => f.sent.filter((c) => c.command === "set_microphone" || c.command === "set_system_audio").map((c) => `${c.command}:${c.args.enabled}`);
    expect(switched()).toEqual(["set_microphone:false", "set_system_audio:false"]);
    vi.setSystemTime(T0 + 180_000);
    await f.controller.resume();
    expect(switched().slice(2)).toEqual(["set_system_audio:true", "set_microphone:true"]);
    expect(f.st()).toMatchObject({ paused: false, status: "● Đã tiếp tục ghi" });
    vi.setSystemTime(T0 + 300_000);
    await f.controller.stop({ title: "Họp" });
    await tick();
    expect(savedNotes(f).at(-1)![0].duration).toBe(180);
  });

  it("a source that cannot be switched keeps its state and says why", async () => {
    const f = await meeting();
    f.answer("set_microphone", () => {
      throw "không có quyền";
    });
    await f.controller.toggleMicrophone();
    expect(f.st().microphoneOn).toBe(true);
    expect(f.st().status).toBe("Không đổi được micro: không có quyền");
  });

  it.each([
    ["both", "microphone", "● Đã tắt micro · chỉ thu âm thanh máy"],
    ["microphone", "microphone", "● Đã tắt micro · tạm dừng thu"],
    ["microphone", "system", "● Đã bật âm thanh máy"],
  ] as const)("started with %s, toggling %s says %j", async (started, toggled, shown) => {
    const f = await ready();
    await f.controller.startMeeting(started);
    await (toggled === "microphone" ? f.controller.toggleMicrophone() : f.controller.toggleSystemAudio());
    expect(f.st().status).toBe(shown);
  });
});
