import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Note } from "../lib/note-record";
import type { AudioFile } from "../shell/records";
import { createFileJobController, JOB_KEY, type FileJobBridge, type FileJobController } from "./controller";

type Handler = (args: Record<string, unknown>) => unknown;
interface Held {
  resolve(value: unknown): void;
  reject(error: unknown): void;
}

const FILE: AudioFile = { path: "/home/u/Họp tuần.m4a", name: "Họp tuần.m4a", size: 2_000_000, durationSeconds: 20, modifiedMs: 1_767_600_000_000 };
const LINK = "https://www.example.com/watch?v=1";
const LINK_FILE: AudioFile = { path: "/cache/links/Talk.webm", name: "Talk.webm", size: 1000, durationSeconds: 65, modifiedMs: 1_767_600_000_000, sourceUrl: LINK };
const NOW = 1_767_700_000_000;

const spoken = (text: string, start: number, end: number, speaker: string | null = "1") => [text, start, end, speaker, "en", false];
const translated = (text: string) => [text, 0, 0, null, "vi", true];
const TOKENS = [spoken(" Hello", 0, 500), spoken(" team.", 600, 900), translated("Chào cả nhóm."), spoken(" Next", 5000, 5400, "2")];
const SUMMARY = { title: "Họp kế hoạch", tldr: "Đã chốt kế hoạch.", keyPoints: [{ id: "k1", text: "Ý một", evidenceIds: ["file-1"] }], decisions: [], tentativeDecisions: [], unresolvedTopics: [], actionItems: [], openQuestions: [], deferred: [] };
const completed = (tokens: unknown = TOKENS, extra: Record<string, unknown> = {}) => ({ status: "completed", tokens, charged_seconds: 21, audio_seconds: 20.5, ...extra });

function fixture(options: { desktop?: boolean; stored?: Record<string, string>; lostWrites?: string[] } = {}) {
  const sent: Array<{ command: string; args: Record<string, unknown> }> = [];
  const handlers = new Map<string, Handler>();
  const held = new Map<string, Held[]>();
  const storage = new Map<string, string>(Object.entries(options.stored ?? {}));
  const added: Note[] = [];
  const documents: Array<{ noteId: string; options: unknown }> = [];
  let saveFailure: string | null = null;
  let heldSave = false;
  let finishSave: (failure: string | null) => void = () => undefined;
  let notesLoaded: () => Promise<void> = () => Promise.resolve();
  const signIns: number[] = [];

  const call = (command: string, args: Record<string, unknown> = {}): Promise<never> => {
    sent.push({ command, args });
    const handler = handlers.get(command);
    try {
      return Promise.resolve(handler ? handler(args) : null) as Promise<never>;
    } catch (error) {
      return Promise.reject(error);
    }
  };
  const bridge: FileJobBridge = {
    accountSignedIn: () => call("account_signed_in"),
    pickAudioFile: () => call("pick_audio_file"),
    fetchLinkAudio: (url, onProgress) => call("fetch_link_audio", { url, onProgress }),
    cancelLinkAudio: () => call("cancel_link_audio"),
    fileJobStart: (filename, estimatedSeconds, purpose) => call("file_job_start", { filename, estimatedSeconds, purpose }),
    fileJobUpload: (jobId, path, language, translate, onProgress) => call("file_job_upload", { jobId, path, language, translate, onProgress }),
    fileJobStatus: (jobId) => call("file_job_status", { jobId }),
    fileJobCancel: (jobId) => call("file_job_cancel", { jobId }),
    fileJobCleanup: (jobId) => call("file_job_cleanup", { jobId }),
    summarizeSegments: (segments, previousSummary, source) => call("summarize_segments", { segments, previousSummary, source }),
    saveExport: (fileName, data) => call("save_export", { fileName, data }),
    revealFile: (path) => call("reveal_file", { path }),
  };
  let ids = 0;
  const controller: FileJobController = createFileJobController({
    bridge,
    desktop: options.desktop ?? true,
    now: () => NOW,
    timers: { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
    // A write to a key in `lostWrites` is lost, as a full or refused local storage loses it.
    storage: { read: (k) => storage.get(k) ?? null, write: (k, v) => void (options.lostWrites?.includes(k) || storage.set(k, v)), remove: (k) => void storage.delete(k) },
    newId: () => `note-${++ids}`,
    host: {
      notesLoaded: () => notesLoaded(),
      addNote: (note) => {
        added.push(note);
        return heldSave ? new Promise<string | null>((resolve) => (finishSave = resolve)) : Promise.resolve(saveFailure);
      },
      refreshAccount: () => void sent.push({ command: "refresh_account", args: {} }),
      requestSignIn: () => void signIns.push(1),
      writeDocument: async (noteId, opts) => {
        documents.push({ noteId, options: opts });
        return "doc-1";
      },
    },
  });

  const f = {
    controller,
    sent,
    storage,
    added,
    documents,
    signIns,
    state: () => controller.getState(),
    on(command: string, handler: Handler) {
      handlers.set(command, handler);
    },
    /** Answers the command's calls in turn from the list (the last one repeats); an Error rejects. */
    script(command: string, answers: unknown[]) {
      let n = 0;
      handlers.set(command, () => {
        const answer = answers[Math.min(n++, answers.length - 1)];
        if (answer instanceof Error) return Promise.reject(answer.message);
        return answer;
      });
    },
    /** Holds the command's calls until the test settles them. */
    hold(command: string) {
      held.set(command, []);
      handlers.set(command, () => new Promise((resolve, reject) => held.get(command)!.push({ resolve, reject })));
    },
    held: (command: string) => held.get(command) ?? [],
    calls: (command: string) => sent.filter((s) => s.command === command),
    failSaves(text: string | null) {
      saveFailure = text;
    },
    /** Holds the next saves until the test answers the outcome. */
    holdSaves() {
      heldSave = true;
      return (failure: string | null) => finishSave(failure);
    },
    holdNotes() {
      let done!: () => void;
      const loaded = new Promise<void>((resolve) => (done = resolve));
      notesLoaded = () => loaded;
      return () => done();
    },
    /** The stored notes cannot be read (with this error) until called with null. */
    failNotes(error: string | null) {
      notesLoaded = () => (error === null ? Promise.resolve() : Promise.reject(error));
    },
    async pick(file: AudioFile = FILE) {
      handlers.set("pick_audio_file", () => file);
      await controller.pick();
    },
  };
  f.on("account_signed_in", () => true);
  f.on("file_job_start", () => ({ job_id: "job-1" }));
  f.on("file_job_status", () => completed());
  f.on("summarize_segments", () => SUMMARY);
  return f;
}

const tick = () => vi.advanceTimersByTimeAsync(0);
// Starts the job and lets it run until it waits (on a timer or a held answer).
const begin = async (controller: FileJobController) => {
  void controller.start();
  await tick();
};

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("a file job from start to note", () => {
  it("uploads, waits for the transcript, saves the note and cleans up", async () => {
    const f = fixture();
    await f.pick();
    f.controller.setLanguage("en");
    f.script("file_job_status", [{ status: "processing" }, completed()]);
    await begin(f.controller);
    expect(f.calls("file_job_start")[0].args).toEqual({ filename: "Họp tuần.m4a", estimatedSeconds: 20, purpose: "file" });
    expect(f.calls("file_job_upload")[0].args).toMatchObject({ jobId: "job-1", path: FILE.path, language: "en", translate: true });
    expect(f.state().phase).toBe("processing");
    expect(JSON.parse(f.storage.get(JOB_KEY)!)).toMatchObject({ jobId: "job-1", file: FILE, language: "en", translate: true, startedAtMs: FILE.modifiedMs! - 20_000 });
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.state()).toMatchObject({ phase: "done", noteId: "note-1", charged: 21, error: "" });
    expect(f.added).toHaveLength(1);
    const note = f.added[0];
    expect(note).toMatchObject({
      id: "note-1",
      title: "Họp kế hoạch",
      source: "file",
      groupID: null,
      duration: 20.5,
      createdAt: new Date(FILE.modifiedMs! - 20_000).toISOString(),
      structuredSummary: SUMMARY,
      translations: [{ entryIds: ["file-1"], text: "Chào cả nhóm." }],
    });
    expect(note.summary).toContain("TÓM TẮT NHANH\nĐã chốt kế hoạch.");
    expect(note.transcriptSegments!.map((s) => [s.id, s.cleanText, s.speaker])).toEqual([
      ["file-1", "Hello team.", "Người nói 1"],
      ["file-2", "Next", "Người nói 2"],
    ]);
    expect(note.transcript).toMatch(/^\d\d:\d\d · File ghi âm · Người nói 1: Hello team\.\n/);
    expect(f.calls("summarize_segments")[0].args.source).toBe('file ghi âm do người dùng chọn, tên file "Họp tuần" (có thể là cuộc họp, bài giảng, phỏng vấn…)');
    expect(f.calls("file_job_cleanup")).toEqual([{ command: "file_job_cleanup", args: { jobId: "job-1" } }]);
    expect(f.calls("file_job_cancel")).toEqual([]);
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.state().preview?.segments).toHaveLength(2);
  });

  it("turns a link into a note named after the audio, with its source first", async () => {
    const f = fixture();
    f.on("fetch_link_audio", (args) => {
      (args.onProgress as (p: unknown) => void)({ stage: "download", percent: 40 });
      return LINK_FILE;
    });
    await f.controller.fetchLink(`  ${LINK} `);
    await tick();
    expect(f.calls("fetch_link_audio")[0].args.url).toBe(LINK);
    expect(f.state()).toMatchObject({ phase: "done", linkProgress: { stage: "download", percent: 40 }, link: LINK });
    expect(f.added[0]).toMatchObject({ title: "Talk", source: "link", createdAt: new Date(NOW).toISOString() });
    expect(f.added[0].transcript.startsWith(`Nguồn: ${LINK}\n\n`)).toBe(true);
    expect(f.calls("summarize_segments")[0].args.source).toBe('video/âm thanh từ link example.com, tiêu đề "Talk"');
  });

  it.each([
    ["cancelled", "idle", ""],
    ["ERROR: 403 Forbidden", "error", "Không lấy được âm thanh từ link này. Hãy thử lại sau."],
    ["Video này riêng tư", "error", "Video này riêng tư"],
  ])("a link download failing with %j ends in %s", async (error, phase, shown) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const f = fixture();
    f.script("fetch_link_audio", [new Error(error)]);
    await f.controller.fetchLink(LINK);
    expect(f.state()).toMatchObject({ phase, error: shown, file: null });
    expect(f.calls("file_job_start")).toEqual([]);
  });

  it("asks for sign-in instead of starting when nobody is signed in", async () => {
    const f = fixture();
    await f.pick();
    f.script("account_signed_in", [new Error("keyring")]);
    await begin(f.controller);
    await f.controller.fetchLink(LINK);
    expect(f.signIns).toHaveLength(2);
    expect(f.state().phase).toBe("picked");
    expect(f.calls("file_job_start")).toEqual([]);
    expect(f.calls("fetch_link_audio")).toEqual([]);
  });

  it("does not translate Vietnamese speech", async () => {
    const f = fixture();
    await f.pick();
    f.controller.setLanguage("vi");
    await begin(f.controller);
    expect(f.calls("file_job_upload")[0].args).toMatchObject({ language: "vi", translate: false });
  });
});

describe("a passing network failure", () => {
  it("is asked again every 3 s with the job kept, until the answer", async () => {
    const f = fixture();
    await f.pick();
    f.script("file_job_status", [{ status: "processing" }, new Error("offline"), new Error("settle_failed"), new Error("unavailable"), completed()]);
    const release = f.holdNotes();
    await begin(f.controller);
    for (let i = 0; i < 3; i++) {
      await vi.advanceTimersByTimeAsync(2999);
      expect(f.state()).toMatchObject({ phase: "processing", error: "" });
      expect(f.calls("file_job_status")).toHaveLength(i + 1);
      await vi.advanceTimersByTimeAsync(1);
    }
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.calls("file_job_status")).toHaveLength(5);
    // The transcript is in, the notes are not read yet: nothing added, the job still stored.
    expect(f.added).toEqual([]);
    expect(f.storage.has(JOB_KEY)).toBe(true);
    release();
    await tick();
    expect(f.added).toHaveLength(1);
    expect(f.state().phase).toBe("done");
    expect(f.calls("file_job_cancel")).toEqual([]);
    expect(f.storage.has(JOB_KEY)).toBe(false);
  });

  it("after [processing, offline, offline, completed] keeps the job until the save has resolved", async () => {
    const f = fixture();
    await f.pick();
    f.script("file_job_status", [{ status: "processing" }, new Error("offline"), new Error("offline"), completed()]);
    const finishSave = f.holdSaves();
    await begin(f.controller);
    await vi.advanceTimersByTimeAsync(9000);
    expect(f.calls("file_job_status")).toHaveLength(4);
    expect(f.added).toHaveLength(1);
    expect(f.storage.has(JOB_KEY)).toBe(true);
    expect(f.calls("file_job_cleanup")).toEqual([]);
    finishSave(null);
    await tick();
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.calls("file_job_cleanup")).toHaveLength(1);
    expect(f.calls("file_job_cancel")).toEqual([]);
    expect(f.state()).toMatchObject({ phase: "done", noteId: "note-1", error: "" });
  });

  it.each([
    ["signed_out", "Hãy đăng nhập tài khoản Quorvane ở góc trái dưới."],
    ["<i>quota</i>", "Không dịch được file này. Phút đã giữ được hoàn lại; hãy thử lại sau."],
  ])("but %s ends the job with its message and removes it", async (error, shown) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const f = fixture();
    await f.pick();
    f.script("file_job_status", [{ status: "processing" }, new Error(error)]);
    await begin(f.controller);
    await vi.advanceTimersByTimeAsync(3000);
    expect(f.state()).toMatchObject({ phase: "error", error: shown });
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.calls("file_job_cancel")).toEqual([]);
    expect(f.added).toEqual([]);
  });

  it("a failed job shows the backend's error as text and is not cancelled", async () => {
    const f = fixture();
    await f.pick();
    f.script("file_job_status", [{ status: "failed", error: "Không đọc được âm thanh <b>x</b>" }]);
    await begin(f.controller);
    expect(f.state()).toMatchObject({ phase: "error", error: "Không đọc được âm thanh <b>x</b>" });
    expect(f.calls("file_job_cancel")).toEqual([]);
    expect(f.storage.has(JOB_KEY)).toBe(false);
  });
});

describe("cancelling", () => {
  it("at 30 % of the upload cancels the job at once; the late result is ignored and a new start is unharmed", async () => {
    const f = fixture();
    await f.pick();
    f.hold("file_job_upload");
    const started = f.controller.start();
    await tick();
    const progress = f.calls("file_job_upload")[0].args.onProgress as (p: number) => void;
    progress(30);
    expect(f.state()).toMatchObject({ phase: "uploading", progress: 30 });
    f.controller.cancel();
    expect(f.calls("file_job_cancel")).toEqual([{ command: "file_job_cancel", args: { jobId: "job-1" } }]);
    expect(f.state()).toMatchObject({ phase: "picked", progress: 0 });
    // The upload ends late (cut short or not): nothing is stored, nothing more is asked.
    progress(60);
    f.held("file_job_upload")[0].resolve(null);
    await started;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f.state()).toMatchObject({ phase: "picked", progress: 0, error: "" });
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.calls("file_job_status")).toEqual([]);
    expect(f.calls("file_job_cancel")).toHaveLength(1);
    // A new start runs its own job through.
    f.on("file_job_start", () => ({ job_id: "job-2" }));
    f.on("file_job_upload", () => null);
    await begin(f.controller);
    await tick();
    expect(f.state().phase).toBe("done");
    expect(f.calls("file_job_status").map((c) => c.args.jobId)).toEqual(["job-2"]);
    expect(f.calls("file_job_cancel")).toHaveLength(1);
    expect(f.storage.has(JOB_KEY)).toBe(false);
  });

  it("before the start answers cancels the job when its id arrives, with no upload", async () => {
    const f = fixture();
    await f.pick();
    f.hold("file_job_start");
    const started = f.controller.start();
    await tick();
    f.controller.cancel();
    expect(f.calls("file_job_cancel")).toEqual([]);
    f.held("file_job_start")[0].resolve({ job_id: "job-7" });
    await started;
    expect(f.calls("file_job_cancel")).toEqual([{ command: "file_job_cancel", args: { jobId: "job-7" } }]);
    expect(f.calls("file_job_upload")).toEqual([]);
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.state().phase).toBe("picked");
  });

  it("while processing cancels the stored job and forgets it", async () => {
    const f = fixture();
    await f.pick();
    f.script("file_job_status", [{ status: "processing" }]);
    await begin(f.controller);
    f.controller.cancel();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f.calls("file_job_cancel")).toEqual([{ command: "file_job_cancel", args: { jobId: "job-1" } }]);
    expect(f.calls("file_job_status")).toHaveLength(1);
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.state().phase).toBe("picked");
  });

  it("an older flow failing late does not remove a newer job's stored entry", async () => {
    const f = fixture();
    await f.pick();
    f.hold("file_job_upload");
    const first = f.controller.start();
    await tick();
    f.controller.cancel();
    f.on("file_job_start", () => ({ job_id: "job-2" }));
    f.on("file_job_upload", () => null);
    f.script("file_job_status", [{ status: "processing" }]);
    await begin(f.controller);
    expect(JSON.parse(f.storage.get(JOB_KEY)!).jobId).toBe("job-2");
    f.held("file_job_upload")[0].reject("upload_interrupted");
    await first;
    expect(JSON.parse(f.storage.get(JOB_KEY)!).jobId).toBe("job-2");
    expect(f.state()).toMatchObject({ phase: "processing", error: "" });
  });
});

describe("failures before the job is stored", () => {
  it("cancel the job once and show the mapped error", async () => {
    const f = fixture();
    await f.pick();
    f.script("file_job_upload", [new Error("upload_failed")]);
    await begin(f.controller);
    expect(f.calls("file_job_cancel")).toEqual([{ command: "file_job_cancel", args: { jobId: "job-1" } }]);
    expect(f.state()).toMatchObject({ phase: "error", error: "Máy chủ không nhận được file. Phút đã giữ được hoàn lại; hãy thử lại." });
    expect(f.storage.has(JOB_KEY)).toBe(false);
    await tick();
    expect(f.calls("refresh_account").length).toBeGreaterThanOrEqual(2); // after the start and after the cancel
  });

  it.each([[null], [{}], [{ job_id: 7 }], [{ job_id: "" }]])("a start answer %j without a text job id fails before any upload", async (answer) => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const f = fixture();
    await f.pick();
    f.on("file_job_start", () => answer);
    await begin(f.controller);
    expect(f.calls("file_job_upload")).toEqual([]);
    expect(f.calls("file_job_cancel")).toEqual([]);
    expect(f.state()).toMatchObject({ phase: "error", error: "Không dịch được file này. Phút đã giữ được hoàn lại; hãy thử lại sau." });
  });

  it("insufficient credit names the minutes the file needs", async () => {
    const f = fixture();
    await f.pick({ ...FILE, durationSeconds: 3 * 3600 + 1 });
    f.script("file_job_start", [new Error("insufficient_credit")]);
    await begin(f.controller);
    expect(f.state().error).toBe("Không đủ phút: file này cần khoảng 181 phút. Hãy nạp thêm rồi thử lại.");
  });

  it("a file over five hours is not started", async () => {
    const f = fixture();
    await f.pick({ ...FILE, durationSeconds: 18_001 });
    await begin(f.controller);
    expect(f.calls("file_job_start")).toEqual([]);
    expect(f.state().phase).toBe("picked");
  });
});

describe("the transcript is kept until the note is on disk", () => {
  it("a failed save keeps the stored job, sends no cleanup and shows the model's error; trying again saves the same note", async () => {
    const f = fixture();
    await f.pick();
    f.failSaves("Không lưu được ghi chú: disk full");
    await begin(f.controller);
    expect(f.state()).toMatchObject({ phase: "error", error: "Không lưu được ghi chú: disk full", noteId: null });
    expect(f.storage.has(JOB_KEY)).toBe(true);
    expect(f.calls("file_job_cleanup")).toEqual([]);
    expect(f.calls("file_job_cancel")).toEqual([]);
    f.failSaves(null);
    await begin(f.controller);
    expect(f.calls("file_job_start")).toHaveLength(1);
    expect(f.added.map((n) => n.id)).toEqual(["note-1", "note-1"]);
    expect(f.state()).toMatchObject({ phase: "done", noteId: "note-1" });
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.calls("file_job_cleanup")).toHaveLength(1);
  });

  it("a transcript without speech fails and saves nothing", async () => {
    const f = fixture();
    await f.pick();
    f.on("file_job_status", () => completed([translated("chỉ bản dịch")]));
    await begin(f.controller);
    expect(f.state()).toMatchObject({ phase: "error", error: "Không nghe thấy lời nói nào trong file." });
    expect(f.added).toEqual([]);
    expect(f.calls("summarize_segments")).toEqual([]);
  });

  it.each([
    [completed(TOKENS, { charged_seconds: "x", audio_seconds: Number.NaN }), null, 20],
    [completed("not a list"), null, 0],
  ])("ill-typed numbers never reach the screen or the note (%#)", async (answer, charged, duration) => {
    const f = fixture();
    await f.pick();
    f.on("file_job_status", () => answer);
    await begin(f.controller);
    if (duration === 0) {
      expect(f.state().error).toBe("Không nghe thấy lời nói nào trong file.");
      return;
    }
    expect(f.state().charged).toBe(charged);
    expect(f.added[0].duration).toBe(duration);
    expect(JSON.stringify(f.added[0])).not.toContain("NaN");
  });
});

describe("summaries", () => {
  const manyLines = (n: number) => Array.from({ length: n }, (_, i) => spoken(` line${i}`, i * 10_000, i * 10_000 + 500, String(i % 2)));

  it("650 lines whose full summary fails are summarised in chained chunks of 300, 300 and 50", async () => {
    const f = fixture();
    await f.pick();
    f.on("file_job_status", () => completed(manyLines(650)));
    let call = 0;
    f.on("summarize_segments", () => (++call === 1 ? Promise.reject("Đang xử lý quá nhiều yêu cầu") : { ...SUMMARY, tldr: `phần ${call - 1}` }));
    await begin(f.controller);
    const calls = f.calls("summarize_segments");
    expect(calls.map((c) => (c.args.segments as unknown[]).length)).toEqual([650, 300, 300, 50]);
    expect(calls.map((c) => (c.args.previousSummary as { tldr?: string } | null | undefined)?.tldr ?? null)).toEqual([null, null, "phần 1", "phần 2"]);
    expect((calls[3].args.segments as Array<{ id: string }>)[0].id).toBe("file-601");
    expect(f.added[0].structuredSummary?.tldr).toBe("phần 3");
  });

  it("300 lines whose summary fails are saved with the fallback text", async () => {
    const f = fixture();
    await f.pick();
    f.on("file_job_status", () => completed(manyLines(300)));
    f.script("summarize_segments", [new Error("Dịch vụ xử lý tạm thời không khả dụng (HTTP 500)")]);
    await begin(f.controller);
    expect(f.calls("summarize_segments")).toHaveLength(1);
    expect(f.added[0]).toMatchObject({ summary: "Chưa tạo được tóm tắt · bản ghi đã được lưu.", title: "Họp tuần" });
    expect(f.added[0].structuredSummary).toBeUndefined();
    expect(f.state().phase).toBe("done");
  });

  it("with only the script asked for, nothing is summarised", async () => {
    const f = fixture();
    await f.pick();
    f.controller.setFollowUp({ kind: null, instruction: "", scriptOnly: true });
    await begin(f.controller);
    expect(f.calls("summarize_segments")).toEqual([]);
    expect(f.added[0]).toMatchObject({ summary: "", title: "Họp tuần" });
    expect(f.added[0].structuredSummary).toBeUndefined();
    expect(f.state()).toMatchObject({ phase: "done", written: false });
  });

  it("a document kind has the document written from the saved note", async () => {
    const f = fixture();
    await f.pick();
    f.controller.setFollowUp({ kind: "meeting", instruction: "ngắn gọn", scriptOnly: false });
    expect(JSON.parse(f.storage.get("fileFollowUp")!)).toEqual({ kind: "meeting", instruction: "ngắn gọn", scriptOnly: false });
    const phases: string[] = [];
    f.controller.subscribe(() => phases.push(f.state().phase));
    await begin(f.controller);
    expect(phases).toContain("writing");
    expect(f.documents).toEqual([{ noteId: "note-1", options: { kind: "meeting", length: "medium", instruction: "ngắn gọn" } }]);
    expect(f.state()).toMatchObject({ phase: "done", written: true });
  });

  it("a custom purpose without an instruction does not start", async () => {
    const f = fixture();
    await f.pick();
    f.controller.setFollowUp({ kind: "custom", instruction: " ", scriptOnly: false });
    await begin(f.controller);
    expect(f.calls("file_job_start")).toEqual([]);
  });
});

describe("a stored job", () => {
  const stored = (job: Record<string, unknown>) => ({ [JOB_KEY]: JSON.stringify(job) });
  const JOB = { jobId: "job-9", file: FILE, language: "en", translate: true, startedAtMs: 1_767_000_000_000, followUp: { kind: null, instruction: "", scriptOnly: false } };

  it("is resumed when the controller starts, and saved once the notes are read", async () => {
    const f = fixture({ stored: stored(JOB) });
    const release = f.holdNotes();
    f.controller.init();
    await tick();
    expect(f.state()).toMatchObject({ phase: "summarizing", file: FILE, language: "en" });
    expect(f.calls("file_job_status")[0].args).toEqual({ jobId: "job-9" });
    expect(f.calls("file_job_start")).toEqual([]);
    expect(f.added).toEqual([]);
    release();
    await tick();
    expect(f.added).toHaveLength(1);
    expect(f.added[0].createdAt).toBe(new Date(JOB.startedAtMs).toISOString());
    expect(f.state().phase).toBe("done");
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.calls("file_job_cleanup")).toEqual([{ command: "file_job_cleanup", args: { jobId: "job-9" } }]);
  });

  it.each([
    [{ ...JOB, jobId: 5 }],
    [{ ...JOB, file: { ...FILE, size: "big" } }],
    [{ ...JOB, file: { ...FILE, durationSeconds: "20" } }],
    [{ ...JOB, language: "fr" }],
    [{ ...JOB, translate: "yes" }],
    [{ ...JOB, startedAtMs: null }],
    [{ ...JOB, followUp: { kind: 3 } }],
    [[JOB]],
  ])("with ill-typed members is removed and nothing resumed (%#)", async (job) => {
    const f = fixture({ stored: stored(job as Record<string, unknown>) });
    f.controller.init();
    await tick();
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.sent).toEqual([]);
    expect(f.state().phase).toBe("idle");
  });

  it("is not resumed outside the application", async () => {
    const f = fixture({ desktop: false, stored: stored(JOB) });
    f.controller.init();
    await tick();
    expect(f.sent).toEqual([]);
    expect(f.storage.has(JOB_KEY)).toBe(true);
  });
});

describe("the generation fence", () => {
  it("a status answer arriving after a reset changes nothing", async () => {
    const f = fixture();
    await f.pick();
    f.hold("file_job_status");
    await begin(f.controller);
    f.controller.reset();
    f.held("file_job_status")[0].resolve(completed());
    await tick();
    expect(f.state()).toMatchObject({ phase: "idle", file: null, preview: null, noteId: null });
    expect(f.calls("summarize_segments")).toEqual([]);
    expect(f.added).toEqual([]);
    // The job stays stored and resumes at the next start of the controller.
    expect(f.storage.has(JOB_KEY)).toBe(true);
  });

  it("progress of a cancelled link download is not shown", async () => {
    const f = fixture();
    f.hold("fetch_link_audio");
    const fetching = f.controller.fetchLink(LINK);
    await tick();
    expect(f.state().phase).toBe("fetching");
    const onProgress = f.calls("fetch_link_audio")[0].args.onProgress as (p: unknown) => void;
    f.controller.cancelLink();
    onProgress({ stage: "download", percent: 80 });
    f.held("fetch_link_audio")[0].resolve(LINK_FILE);
    await fetching;
    expect(f.state()).toMatchObject({ phase: "idle", linkProgress: null, file: null, link: "" });
    expect(f.calls("cancel_link_audio")).toHaveLength(1);
    expect(f.calls("file_job_start")).toEqual([]);
  });
});

describe("downloads", () => {
  const note = (over: Partial<Note> = {}): Note => ({
    id: "n",
    title: "Họp: kế hoạch",
    createdAt: "2026-01-05T09:00:00.000Z",
    updatedAt: "2026-01-05T09:00:00.000Z",
    duration: 4,
    groupID: null,
    summary: "",
    transcript: "09:00 · File ghi âm: Xin chào",
    transcriptSegments: [{ id: "file-1", timestamp: "2026-01-05T09:00:00.000Z", startedAt: 1_767_603_600, endedAt: 1_767_603_602, audioSource: "file", rawText: "Hello", cleanText: "Hello" }],
    translations: [{ entryIds: ["file-1"], text: "Xin chào" }],
    ...over,
  });
  const decoded = (data: unknown) => Buffer.from(String(data), "base64").toString("utf8");

  it("saves the transcript and the bilingual subtitles as UTF-8, then shows each file", async () => {
    const f = fixture();
    f.on("save_export", (args) => `/home/u/${String(args.fileName)}`);
    await f.controller.download(note());
    const saves = f.calls("save_export");
    expect(saves.map((s) => s.args.fileName)).toEqual(["Họp  kế hoạch - bản ghi.txt", "Họp kế hoạch - song-ngu.srt"]);
    expect(decoded(saves[0].args.data)).toBe("09:00 · File ghi âm: Xin chào");
    expect(decoded(saves[1].args.data)).toBe("1\n00:00:00,000 --> 00:00:02,000\nHello\nXin chào\n");
    expect(f.calls("reveal_file").map((c) => c.args.path)).toEqual(["/home/u/Họp  kế hoạch - bản ghi.txt", "/home/u/Họp kế hoạch - song-ngu.srt"]);
  });

  it("“Tải về” stops when the transcript's save dialog is cancelled", async () => {
    const f = fixture();
    f.on("save_export", () => null);
    await f.controller.download(note());
    expect(f.calls("save_export").map((s) => s.args.fileName)).toEqual(["Họp  kế hoạch - bản ghi.txt"]);
    expect(f.calls("reveal_file")).toEqual([]);
  });

  it("shows nothing when the save dialog is cancelled", async () => {
    const f = fixture();
    f.on("save_export", () => null);
    expect(await f.controller.downloadSubtitles(note({ translations: [] }), "source")).toBeNull();
    expect(f.calls("reveal_file")).toEqual([]);
  });
});

describe("a note whose save failed", () => {
  const OTHER: AudioFile = { ...FILE, path: "/home/u/Phỏng vấn.m4a", name: "Phỏng vấn.m4a" };
  const storedId = (f: ReturnType<typeof fixture>) => (f.storage.has(JOB_KEY) ? (JSON.parse(f.storage.get(JOB_KEY)!) as { jobId: string }).jobId : null);
  // Job 1 finishes, its note cannot be stored; job 1 stays stored and the page shows the error.
  async function failedSave(f: ReturnType<typeof fixture>) {
    await f.pick();
    f.failSaves("Không lưu được ghi chú: disk full");
    await begin(f.controller);
    expect(f.state()).toMatchObject({ phase: "error", error: "Không lưu được ghi chú: disk full" });
    expect(storedId(f)).toBe("job-1");
    f.on("file_job_start", () => ({ job_id: "job-2" }));
  }

  it("when the notes could not be read, keeps the job, shows the read error, and is saved by “Thử lại”", async () => {
    const f = fixture();
    await f.pick();
    f.failNotes("Không đọc được ghi chú: Is a directory (os error 21)");
    await begin(f.controller);
    expect(f.state()).toMatchObject({ phase: "error", error: "Không đọc được ghi chú: Is a directory (os error 21)", noteId: null });
    expect(f.added).toEqual([]);
    expect(storedId(f)).toBe("job-1");
    expect(f.calls("file_job_cleanup")).toEqual([]);
    expect(f.calls("file_job_cancel")).toEqual([]);
    f.failNotes(null);
    await begin(f.controller);
    expect(f.calls("file_job_start")).toHaveLength(1);
    expect(f.calls("file_job_status")).toHaveLength(1);
    expect(f.added.map((n) => n.id)).toEqual(["note-1"]);
    expect(f.state()).toMatchObject({ phase: "done", noteId: "note-1", error: "" });
    expect(f.storage.has(JOB_KEY)).toBe(false);
    expect(f.calls("file_job_cleanup").map((c) => c.args.jobId)).toEqual(["job-1"]);
  });

  it("is saved again by “Thử lại” even when its job could not be remembered, without paying again", async () => {
    const f = fixture({ lostWrites: [JOB_KEY] });
    await f.pick();
    f.failSaves("Không lưu được ghi chú: disk full");
    await begin(f.controller);
    expect(f.state()).toMatchObject({ phase: "error", error: "Không lưu được ghi chú: disk full" });
    expect(f.storage.has(JOB_KEY)).toBe(false);
    f.failSaves(null);
    await begin(f.controller);
    expect(f.calls("file_job_start")).toHaveLength(1);
    expect(f.calls("file_job_upload")).toHaveLength(1);
    expect(f.added.map((n) => n.id)).toEqual(["note-1", "note-1"]);
    expect(f.state()).toMatchObject({ phase: "done", noteId: "note-1" });
    expect(f.calls("file_job_cleanup").map((c) => c.args.jobId)).toEqual(["job-1"]);
  });

  it.each([
    ["still fails: the error is shown, nothing new is started and job 1 stays stored", "Không lưu được ghi chú: disk full", false],
    ["now succeeds: job 1's note is saved and cleaned up first, then the new file runs", null, true],
  ])("with another file picked, a new start saves it first; when that %s", async (_name, failure, started) => {
    const f = fixture();
    await failedSave(f);
    await f.pick(OTHER);
    expect(f.state()).toMatchObject({ phase: "picked", file: OTHER });
    f.failSaves(failure);
    await begin(f.controller);
    const notes = f.added.map((n) => n.title);
    if (!started) {
      expect(f.state()).toMatchObject({ phase: "error", error: "Không lưu được ghi chú: disk full", file: OTHER });
      expect(f.calls("file_job_start")).toHaveLength(1);
      expect(notes).toEqual(["Họp kế hoạch", "Họp kế hoạch"]);
      expect(storedId(f)).toBe("job-1");
      expect(f.calls("file_job_cleanup")).toEqual([]);
      expect(f.calls("file_job_cancel")).toEqual([]);
      return;
    }
    expect(f.calls("file_job_start").map((c) => c.args.filename)).toEqual(["Họp tuần.m4a", "Phỏng vấn.m4a"]);
    // Job 1's note went to disk before job 2 was stored in its place.
    expect(f.added.map((n) => n.id)).toEqual(["note-1", "note-1", "note-2"]);
    expect(f.calls("file_job_cleanup").map((c) => c.args.jobId)).toEqual(["job-1", "job-2"]);
    expect(f.calls("file_job_cancel")).toEqual([]);
    expect(f.state()).toMatchObject({ phase: "done", noteId: "note-2", file: OTHER });
    expect(f.storage.has(JOB_KEY)).toBe(false);
  });

  it("“Hủy” while the new start is still saving it leaves job 1 stored and uncancelled", async () => {
    const f = fixture();
    await failedSave(f);
    await f.pick(OTHER);
    f.failSaves(null);
    const release = f.holdNotes();
    await begin(f.controller);
    expect(f.state().phase).toBe("uploading");
    f.controller.cancel();
    release();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(f.calls("file_job_cancel")).toEqual([]);
    expect(storedId(f)).toBe("job-1");
    expect(f.calls("file_job_start")).toHaveLength(1);
    expect(f.state()).toMatchObject({ phase: "picked", file: OTHER });
    // The next start still saves job 1's note first.
    await begin(f.controller);
    expect(f.added.map((n) => n.id)).toEqual(["note-1", "note-1", "note-2"]);
    expect(f.calls("file_job_cleanup").map((c) => c.args.jobId)).toEqual(["job-1", "job-2"]);
  });
});

describe("the running job's purpose", () => {
  it("after a resume is the stored job's, not the page's chosen one", async () => {
    const job = { jobId: "job-9", file: FILE, language: "en", translate: true, startedAtMs: 1_767_000_000_000, followUp: { kind: null, instruction: "", scriptOnly: true } };
    const f = fixture({ stored: { [JOB_KEY]: JSON.stringify(job), fileFollowUp: JSON.stringify({ kind: "meeting", instruction: "", scriptOnly: false }) } });
    expect(f.state().followUp).toEqual({ kind: "meeting", instruction: "", scriptOnly: false });
    const release = f.holdNotes();
    f.controller.init();
    await tick();
    expect(f.state()).toMatchObject({ phase: "summarizing", followUp: { kind: null, instruction: "", scriptOnly: true } });
    release();
    await tick();
    expect(f.calls("summarize_segments")).toEqual([]);
    expect(f.documents).toEqual([]);
    expect(f.state().phase).toBe("done");
  });
});

describe("a link cancelled after its audio arrived", () => {
  it("while the sign-in is checked leaves no file card and starts nothing", async () => {
    const f = fixture();
    let answerSignIn: (v: boolean) => void = () => undefined;
    let asked = 0;
    f.on("account_signed_in", () => (++asked === 1 ? true : new Promise<boolean>((resolve) => (answerSignIn = resolve))));
    f.on("fetch_link_audio", () => LINK_FILE);
    const fetching = f.controller.fetchLink(LINK);
    await tick();
    expect(asked).toBe(2);
    expect(f.state()).toMatchObject({ phase: "fetching", file: LINK_FILE });
    f.controller.cancelLink();
    expect(f.state()).toMatchObject({ phase: "idle", file: null, link: "" });
    answerSignIn(true);
    await fetching;
    await tick();
    expect(f.state()).toMatchObject({ phase: "idle", file: null });
    expect(f.calls("file_job_start")).toEqual([]);
  });
});
