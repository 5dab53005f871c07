import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, settle, type FakeShell } from "./fake-shell";

type BridgeModule = typeof import("./bridge");

// isDesktop and the two chains belong to one page load: every test gets a fresh module.
async function loadBridge(): Promise<BridgeModule> {
  vi.resetModules();
  return import("./bridge");
}

let fake: FakeShell;
let bridge: BridgeModule["bridge"];

beforeEach(async () => {
  fake = installFakeShell();
  ({ bridge } = await loadBridge());
});

afterEach(() => fake.uninstall());

const sent = () => fake.calls.map((c) => c.command);

describe("serial chains", () => {
  it("sends a later save only after the earlier one failed, and each caller sees its own outcome", async () => {
    const first = bridge.saveNotes({ notes: [1] });
    const second = bridge.saveNotes({ notes: [2] });
    const firstOutcome = first.catch((e: unknown) => `rejected: ${e}`);
    await settle();
    expect(fake.calls.map((c) => c.wire)).toEqual([{ payload: { notes: [1] } }]);

    fake.calls[0].reject("Không lưu được file: No space left on device (os error 28)");
    await settle();
    expect(fake.calls.map((c) => c.wire)).toEqual([{ payload: { notes: [1] } }, { payload: { notes: [2] } }]);

    fake.calls[1].resolve(null);
    expect(await firstOutcome).toBe("rejected: Không lưu được file: No space left on device (os error 28)");
    expect(await second).toBeNull();
  });

  it("keeps call order across several pending saves", async () => {
    const results = [bridge.saveNotes("a"), bridge.saveNotes("b"), bridge.saveNotes("c")];
    for (let i = 0; i < 3; i++) {
      await settle();
      expect(fake.calls).toHaveLength(i + 1);
      fake.calls[i].resolve(`done ${i}`);
    }
    expect(fake.calls.map((c) => c.args.payload)).toEqual(["a", "b", "c"]);
    expect(await Promise.all(results)).toEqual(["done 0", "done 1", "done 2"]);
  });

  it("runs a clear that follows a save only after the save has finished", async () => {
    const save = bridge.saveDraft({ id: "n1" });
    const clear = bridge.clearDraft();
    await settle();
    expect(sent()).toEqual(["save_draft"]);

    fake.calls[0].resolve(null);
    await settle();
    expect(sent()).toEqual(["save_draft", "clear_draft"]);
    expect(fake.calls[1].wire).toEqual({});
    fake.calls[1].resolve(null);
    await expect(Promise.all([save, clear])).resolves.toEqual([null, null]);
  });

  it("keeps the notes chain and the draft chain independent", async () => {
    void bridge.saveNotes("notes");
    void bridge.saveDraft("draft");
    await settle();
    // Neither is settled, yet both writes are in flight.
    expect(sent().sort()).toEqual(["save_draft", "save_notes"]);

    const clear = bridge.clearDraft();
    fake.calls.find((c) => c.command === "save_draft")!.resolve(null);
    await settle();
    expect(sent()).toContain("clear_draft");
    fake.calls.find((c) => c.command === "clear_draft")!.reject("disk");
    await expect(clear).rejects.toBe("disk");
    // The notes write is still pending and unaffected.
    expect(fake.calls.filter((c) => c.command === "save_notes")).toHaveLength(1);
  });

  it("does not chain loads", async () => {
    void bridge.saveNotes("x");
    void bridge.saveDraft("y");
    void bridge.loadNotes();
    void bridge.loadDraft();
    expect(sent()).toEqual(["load_notes", "load_draft"]);
  });
});

describe("argument shaping", () => {
  const cases: Array<[string, () => Promise<unknown>, string, Record<string, unknown>]> = [
    ["summarizeSegments with segments alone", () => bridge.summarizeSegments([{ id: "s1" }]), "summarize_segments", { segments: [{ id: "s1" }], previousSummary: null, source: null }],
    ["summarizeSegments with nulls", () => bridge.summarizeSegments([], null, null), "summarize_segments", { segments: [], previousSummary: null, source: null }],
    ["summarizeSegments with all", () => bridge.summarizeSegments([], { title: "T" }, "meeting"), "summarize_segments", { segments: [], previousSummary: { title: "T" }, source: "meeting" }],
    ["playAudio without end", () => bridge.playAudio([{ pcm: "AA==", format: "f32", sampleRate: 24000 }], 1.25), "play_audio", { chunks: [{ pcm: "AA==", format: "f32", sampleRate: 24000 }], rate: 1.25, end: false }],
    ["playAudio with end", () => bridge.playAudio([], 1, true), "play_audio", { chunks: [], rate: 1, end: true }],
    ["fileJobStart without purpose", () => bridge.fileJobStart("talk.mp3", 93.5), "file_job_start", { filename: "talk.mp3", estimatedSeconds: 93.5, purpose: "file" }],
    ["fileJobStart with name only", () => bridge.fileJobStart("talk.mp3"), "file_job_start", { filename: "talk.mp3", purpose: "file" }],
    ["fileJobStart with purpose", () => bridge.fileJobStart("clip.mp4", 10, "video"), "file_job_start", { filename: "clip.mp4", estimatedSeconds: 10, purpose: "video" }],
    ["browserVideoCommand without value", () => bridge.browserVideoCommand({ command: "pause" }), "browser_video_command", { command: "pause", value: null }],
    ["browserVideoCommand with null value", () => bridge.browserVideoCommand({ command: "seek", value: null }), "browser_video_command", { command: "seek", value: null }],
    ["browserVideoCommand with text value", () => bridge.browserVideoCommand({ command: "seek", value: "12.5" }), "browser_video_command", { command: "seek", value: "12.5" }],
    ["browserVideoCommand with false value", () => bridge.browserVideoCommand({ command: "dub", value: false } as never), "browser_video_command", { command: "dub", value: false }],
    ["browserVoiceResult with chunks", () => bridge.browserVoiceResult("v1", { chunks: [{ pcm: "AA==" }] }), "browser_voice_result", { id: "v1", chunks: [{ pcm: "AA==" }] }],
    ["browserVoiceResult with error", () => bridge.browserVoiceResult("v2", { error: "unavailable" }), "browser_voice_result", { id: "v2", error: "unavailable" }],
    ["shareCall names its key function", () => bridge.shareCall("share_create", { note: 1 }), "share_call", { function: "share_create", args: { note: 1 } }],
    ["syncPush with a tombstone", () => bridge.syncPush("n1", 4, null, "2024-05-01T00:00:00Z"), "sync_push", { noteId: "n1", baseRev: 4, body: null, deleted: "2024-05-01T00:00:00Z" }],
    ["startCapture with a feature", () => bridge.startCapture("both", "meeting_note"), "start_capture", { source: "both", feature: "meeting_note" }],
    ["translateParagraph", () => bridge.translateParagraph("Hello", "en", "Earlier"), "translate_text", { text: "Hello", sourceLanguage: "en", previousContext: "Earlier" }],
    ["a command without arguments", () => bridge.stopCapture(), "stop_capture", {}],
  ];

  it.each(cases)("%s", (_name, call, command, wire) => {
    void call();
    expect(fake.calls).toHaveLength(1);
    expect(fake.calls[0].command).toBe(command);
    expect(fake.calls[0].wire).toStrictEqual(wire);
  });

  it("copies the voice result instead of sending the caller's object", () => {
    const result = { chunks: ["a"] };
    void bridge.browserVoiceResult("v1", result);
    expect(fake.calls[0].args).not.toBe(result);
    expect(result).toEqual({ chunks: ["a"] });
  });
});

// A lone UTF-16 half has no UTF-8 form: the native side could not read a call carrying one.
describe("well-formed strings", () => {
  const LONE_ESCAPE = /\\ud[89a-f][0-9a-f]{2}/i;

  it("saves a note cut in the middle of an emoji, the lone half becoming U+FFFD", async () => {
    fake.respond("save_notes", () => null);
    const note = { id: "n1", title: "Họp \ud83d", transcriptSegments: [{ text: "\ude00 xong" }] };
    await expect(bridge.saveNotes({ notes: [note], groups: [] })).resolves.toBeNull();
    const text = JSON.stringify(fake.calls[0].args);
    expect(text).not.toMatch(LONE_ESCAPE);
    expect(fake.calls[0].wire).toStrictEqual({
      payload: { notes: [{ id: "n1", title: "Họp \uFFFD", transcriptSegments: [{ text: "\uFFFD xong" }] }], groups: [] },
    });
    expect(note.title).toBe("Họp \ud83d"); // the caller's object is left as it was
  });

  const cases: Array<[string, string, string]> = [
    ["a whole pair", "a\ud83d\ude00b", "a\ud83d\ude00b"],
    ["a high half at the end", "ab\ud83d", "ab\uFFFD"],
    ["a low half at the start", "\ude00ab", "\uFFFDab"],
    ["two halves in the wrong order", "\ude00\ud83d", "\uFFFD\uFFFD"],
    ["two high halves before a low one", "\ud83d\ud83d\ude00", "\uFFFD\ud83d\ude00"],
    ["plain text", "Xin chào", "Xin chào"],
  ];
  it.each(cases)("%s", (_name, text, sent) => {
    void bridge.suggestTitle(text);
    expect(fake.calls[0].wire).toStrictEqual({ transcript: sent });
  });

  it("mends keys, lists and nested values, and leaves other values alone", () => {
    void bridge.sendWorker({ ["k\ud800"]: [1, null, true, "\udfff", { deep: "x\ud800" }] });
    expect(fake.calls[0].wire).toStrictEqual({ payload: { ["k\uFFFD"]: [1, null, true, "\uFFFD", { deep: "x\uFFFD" }] } });
  });

  it("sends well-formed arguments as they are, without copying them", () => {
    const payload = { notes: [{ id: "n1", title: "Họp" }], groups: [] };
    void bridge.saveNotes(payload);
    return settle().then(() => expect(fake.calls[0].args.payload).toBe(payload));
  });

  it("keeps the progress channel of a call whose request it mends", async () => {
    fake.respond("ask_note", (args) => {
      (args.onProgress as { onmessage(item: unknown): void }).onmessage({ answer: "…" });
      return { answer: "xong" };
    });
    const items: unknown[] = [];
    await expect(bridge.askNote({ question: "vì sao \ud83d" }, (i) => items.push(i))).resolves.toEqual({ answer: "xong" });
    expect(items).toEqual([{ answer: "…" }]);
    expect(fake.calls[0].wire.request).toStrictEqual({ question: "vì sao \uFFFD" });
    expect(fake.calls[0].wire.onProgress).toMatch(/^__CHANNEL__:\d+$/);
  });
});

describe("results and errors", () => {
  it("hands the command's result and error text through unchanged", async () => {
    fake.respond("account_buy", () => 991);
    fake.respond("account_status", () => {
      throw "signed_out";
    });
    await expect(bridge.accountBuy("pack_60")).resolves.toBe(991);
    await expect(bridge.accountStatus()).rejects.toBe("signed_out");
  });

  it("lets commands finish in any order", async () => {
    const a = bridge.suggestTitle("first");
    const b = bridge.suggestTitle("second");
    fake.calls[1].resolve("B");
    fake.calls[0].resolve("A");
    expect(await Promise.all([a, b])).toEqual(["A", "B"]);
  });
});

describe("progress wrappers", () => {
  const streams: Array<[string, string, (h: (item: unknown) => void) => Promise<unknown>, Record<string, unknown>]> = [
    ["askNote", "ask_note", (h) => bridge.askNote({ question: "Q" }, h), { request: { question: "Q" } }],
    ["writeDocument", "write_document", (h) => bridge.writeDocument({ kind: "report" }, h), { request: { kind: "report" } }],
    ["fileJobUpload", "file_job_upload", (h) => bridge.fileJobUpload("j1", "/tmp/a.mp3", "vi", true, h), { jobId: "j1", path: "/tmp/a.mp3", language: "vi", translate: true }],
    ["fetchLinkAudio", "fetch_link_audio", (h) => bridge.fetchLinkAudio("https://example.com/v", h), { url: "https://example.com/v" }],
  ];

  it.each(streams)("%s streams items to the handler in order, then settles with the result", async (_name, command, call, wire) => {
    // The native side may stream as soon as the call arrives.
    fake.respond(command, (args) => {
      const channel = args.onProgress as { onmessage(item: unknown): void };
      channel.onmessage(10);
      channel.onmessage(55);
      channel.onmessage(100);
      return { done: true };
    });
    const items: unknown[] = [];
    await expect(call((item) => items.push(item))).resolves.toEqual({ done: true });
    expect(items).toEqual([10, 55, 100]);
    const { onProgress, ...rest } = fake.calls[0].wire;
    expect(rest).toStrictEqual(wire);
    expect(onProgress).toMatch(/^__CHANNEL__:\d+$/);
  });

  it("gives every call a fresh channel", () => {
    void bridge.askNote({}, () => {});
    void bridge.askNote({}, () => {});
    expect(fake.calls[0].wire.onProgress).not.toBe(fake.calls[1].wire.onProgress);
  });

  it("drops the items of askNote when no handler is given", async () => {
    fake.respond("ask_note", (args) => {
      (args.onProgress as { onmessage(item: unknown): void }).onmessage({ partial: "Họ" });
      return { answer: "Họ chốt ngày 5." };
    });
    await expect(bridge.askNote({ question: "?" })).resolves.toEqual({ answer: "Họ chốt ngày 5." });
  });

  it("rejects with the command's error after the items already given", async () => {
    const items: unknown[] = [];
    fake.respond("fetch_link_audio", (args) => {
      (args.onProgress as { onmessage(item: unknown): void }).onmessage({ percent: 3 });
      throw "cancelled";
    });
    await expect(bridge.fetchLinkAudio("https://example.com/v", (i) => items.push(i))).rejects.toBe("cancelled");
    expect(items).toEqual([{ percent: 3 }]);
  });
});

describe("event wrappers", () => {
  it("hands the payload to the handler until unsubscribed", async () => {
    const handler = vi.fn();
    const unsubscribe = await bridge.onWorker(handler);
    fake.fire("worker-message", { type: "transcript", generation: 3 });
    unsubscribe();
    fake.fire("worker-message", { type: "transcript", generation: 4 });
    expect(handler.mock.calls).toEqual([[{ type: "transcript", generation: 3 }]]);
    expect(fake.listenerCount("worker-message")).toBe(0);
  });

  it("calls the app-link handler without an argument", async () => {
    const handler = vi.fn();
    await bridge.onAppLink(handler);
    fake.fire("app-link", null);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler.mock.calls[0]).toHaveLength(0);
  });

  it("rejects a refused subscription and never calls its handler", async () => {
    fake.refuseListen("meeting-app", "event not allowed");
    const handler = vi.fn();
    await expect(bridge.onMeetingApp(handler)).rejects.toBe("event not allowed");
    fake.fire("meeting-app", { id: "us.zoom.xos", name: "zoom.us" });
    expect(handler).not.toHaveBeenCalled();
  });

  it("subscribes each wrapper to its event", async () => {
    const events: Array<[keyof typeof bridge, string]> = [
      ["onAppLink", "app-link"],
      ["onMeetingApp", "meeting-app"],
      ["onBrowserVoice", "browser-voice"],
      ["onBrowserVideo", "browser-video"],
      ["onBrowserVideoLeft", "browser-video-left"],
      ["onVoicePackDownload", "voice-pack-download"],
      ["onWorker", "worker-message"],
      ["onStatus", "worker-status"],
      ["onMicrophoneSilent", "microphone-silent"],
      ["onAudioSourceStatus", "audio-source-status"],
      ["onTranslationStyleChanged", "translation-style-changed"],
      ["onIslandEnabled", "island:enabled"],
    ];
    for (const [wrapper, event] of events) {
      await (bridge[wrapper] as (h: () => void) => Promise<unknown>)(() => {});
      expect(fake.listenerCount(event), wrapper).toBe(1);
    }
    const wrappers = Object.keys(bridge).filter((k) => /^on[A-Z]/.test(k));
    expect(wrappers.sort()).toEqual(events.map(([w]) => w).sort());
  });
});

// The names travel to the native router, which matches them exactly.
describe("command names", () => {
  const table: Record<string, string> = {
    loadNotes: "load_notes", syncUser: "sync_user", syncPush: "sync_push", syncPull: "sync_pull", syncUsage: "sync_usage",
    shareCall: "share_call", shareLinks: "share_links", takeAppLinks: "take_app_links", syncRealtime: "sync_realtime",
    saveNotes: "save_notes", saveDraft: "save_draft", loadDraft: "load_draft", clearDraft: "clear_draft",
    startWorker: "start_worker", accountSignedIn: "account_signed_in", accountStatus: "account_status",
    accountSendCode: "account_send_code", accountVerify: "account_verify", accountGoogle: "account_google",
    accountGoogleCancel: "account_google_cancel", accountSignOut: "account_sign_out", accountOffers: "account_offers",
    accountBuy: "account_buy", accountOrderStatus: "account_order_status", watchCharge: "watch_charge",
    stopWorker: "stop_worker", sendWorker: "send_worker", startCapture: "start_capture", stopCapture: "stop_capture",
    playAudio: "play_audio", stopAudio: "stop_audio", setMicrophone: "set_microphone", setSystemAudio: "set_system_audio",
    audioApps: "audio_apps", setExcludedApps: "set_excluded_apps", setMeetingWatch: "set_meeting_watch",
    meetingApp: "meeting_app", summarizeSegments: "summarize_segments", askNote: "ask_note",
    writeDocument: "write_document", suggestTitle: "suggest_title", translateParagraph: "translate_text",
    voicePackStatus: "voice_pack_status", downloadVoicePack: "download_voice_pack",
    cancelVoicePackDownload: "cancel_voice_pack_download", removeVoicePack: "remove_voice_pack",
    browserVoiceResult: "browser_voice_result", browserVideo: "browser_video_current",
    browserVideoTranscript: "browser_video_transcript", browserVideoCommand: "browser_video_command",
    pickAudioFile: "pick_audio_file", pickVideoFile: "pick_video_file", openVideoFile: "open_video_file",
    hearVideoPart: "hear_video_part", browserConnection: "browser_bridge_status",
    allowBrowserConnection: "browser_bridge_set_enabled", openForExtension: "browser_bridge_open",
    fileJobStart: "file_job_start", fileJobUpload: "file_job_upload", fetchLinkAudio: "fetch_link_audio",
    cancelLinkAudio: "cancel_link_audio", youtubeCaptions: "youtube_captions", translateCaptions: "translate_captions",
    translateSpeech: "translate_speech", fileJobStatus: "file_job_status", fileJobCleanup: "file_job_cleanup",
    fileJobCancel: "file_job_cancel", openPermission: "open_permission", saveExport: "save_export",
    revealFile: "reveal_file", printPage: "print_page", savePdf: "save_pdf", openLink: "open_link",
    translationStyleGet: "translation_style_get", translationStyleSet: "translation_style_set",
  };

  it("has one wrapper for each of the 75 bridged commands, each sending its own name", async () => {
    const wrappers = Object.keys(bridge).filter((k) => k !== "isDesktop" && !/^on[A-Z]/.test(k));
    expect(wrappers).toEqual(Object.keys(table));
    expect(wrappers).toHaveLength(75);
    for (const wrapper of wrappers) {
      fake.calls.length = 0;
      void (bridge as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>)[wrapper]({ command: "x" }, () => {});
      await settle();
      expect(sent(), wrapper).toEqual([table[wrapper]]);
      fake.calls[0].resolve(null); // frees the chains for the next wrapper
    }
  });
});

describe("outside the application", () => {
  beforeEach(async () => {
    fake.uninstall();
    ({ bridge } = await loadBridge());
  });

  it("is not desktop, and every wrapper rejects instead of throwing", async () => {
    const mod = await import("./bridge");
    expect(mod.isDesktop).toBe(false);
    expect(bridge.isDesktop).toBe(false);
    for (const [name, wrapper] of Object.entries(bridge)) {
      if (typeof wrapper !== "function") continue;
      const result = (wrapper as (...a: unknown[]) => Promise<unknown>)({ command: "x" }, () => {});
      await expect(result, name).rejects.toBe(mod.OUTSIDE_APP_TEXT);
    }
  });

  it("leaves a failed link that the next chained call passes over", async () => {
    await expect(bridge.saveDraft("early")).rejects.toBe("Hãy mở ứng dụng Quorvane để sử dụng");
    fake = installFakeShell();
    fake.respond("clear_draft", () => null);
    await expect(bridge.clearDraft()).resolves.toBeNull();
  });
});

it("is desktop when the shell is present at load", () => {
  expect(bridge.isDesktop).toBe(true);
});
