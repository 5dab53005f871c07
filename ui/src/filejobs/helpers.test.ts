import { describe, expect, it, vi } from "vitest";
import { parsePurpose, PURPOSES, purposeMatches, purposeOnOpen, purposeValid } from "./purpose";
import {
  base64OfText,
  cleanedTitle,
  costMinutes,
  durationText,
  fileErrorMessage,
  linkErrorMessage,
  linkHost,
  linkLooksValid,
  sizeText,
  sourceDescription,
  startable,
  transcriptFileName,
} from "./texts";
import { noteTranscript, plainTranscript, transcriptFromTokens } from "./transcript";

type Token = [unknown, unknown, unknown, unknown, unknown, unknown];
const spoken = (text: string, start: number, end: number, speaker: unknown = "1"): Token => [text, start, end, speaker, "en", false];
const translated = (text: string): Token => [text, 0, 0, null, "vi", true];
const fortyWords = Array.from({ length: 40 }, (_, i) => ` w${i}`);
// Nine in the morning local time, so the clock texts do not depend on the zone the tests run in.
const NINE = new Date(2026, 0, 5, 9, 0, 0).getTime();

const lines = (tokens: unknown) => transcriptFromTokens(tokens, NINE).segments.map((s) => s.cleanText);

describe("tokens to lines", () => {
  it.each([
    ["1.4 s apart stay one line", [spoken(" Hello", 0, 500), spoken(" world", 1900, 2300)], ["Hello world"]],
    ["1.6 s apart start a new line", [spoken(" Hello", 0, 500), spoken(" world", 2100, 2300)], ["Hello", "world"]],
    ["another speaker starts a new line", [spoken(" Hi", 0, 500, "1"), spoken(" there", 600, 900, "2")], ["Hi", "there"]],
    [
      "40 words ending a sentence, next piece with a space: new line",
      [...fortyWords.slice(0, 39).map((w, i) => spoken(w, i * 100, i * 100 + 90)), spoken(" end.”", 3900, 3990), spoken(" Next", 4000, 4100)],
      [[...fortyWords.slice(0, 39), " end.”"].join("").trim(), "Next"],
    ],
    [
      "ellipsis, closing parenthesis and trailing space also end a sentence",
      [...fortyWords.slice(0, 39).map((w, i) => spoken(w, i * 100, i * 100 + 90)), spoken(" end…) ", 3900, 3990), spoken(" Next", 4000, 4100)],
      [[...fortyWords.slice(0, 39), " end…)"].join("").trim(), "Next"],
    ],
    [
      "the next piece without a leading space continues the line",
      [...fortyWords.slice(0, 39).map((w, i) => spoken(w, i * 100, i * 100 + 90)), spoken(" end.", 3900, 3990), spoken("s", 4000, 4100)],
      [[...fortyWords.slice(0, 39), " end.s"].join("").trim()],
    ],
    [
      "39 words are not enough",
      [...fortyWords.slice(0, 38).map((w, i) => spoken(w, i * 100, i * 100 + 90)), spoken(" end.", 3900, 3990), spoken(" Next", 4000, 4100)],
      [[...fortyWords.slice(0, 38), " end.", " Next"].join("").trim()],
    ],
    [
      "a closing mark in its own piece after the sentence mark ends a sentence",
      [...fortyWords.slice(0, 39).map((w, i) => spoken(w, i * 100, i * 100 + 90)), spoken(" end.", 3900, 3950), spoken("”", 3950, 3990), spoken(" Next", 4000, 4100)],
      [[...fortyWords.slice(0, 39), " end.”"].join("").trim(), "Next"],
    ],
    [
      "a closing mark after a space does not end a sentence",
      [...fortyWords.slice(0, 39).map((w, i) => spoken(w, i * 100, i * 100 + 90)), spoken(" end. ", 3900, 3950), spoken("”", 3950, 3990), spoken(" Next", 4000, 4100)],
      [[...fortyWords.slice(0, 39), " end. ”", " Next"].join("").trim()],
    ],
    [
      "a sentence end followed by pieces of white space alone still ends the line",
      [...fortyWords.slice(0, 39).map((w, i) => spoken(w, i * 100, i * 100 + 90)), spoken(" end.", 3900, 3950), spoken("      ", 3950, 3960), spoken("\t", 3960, 3990), spoken(" Next", 4000, 4100)],
      [[...fortyWords.slice(0, 39), " end."].join("").trim(), "Next"],
    ],
    [
      "two closing marks do not end a sentence",
      [...fortyWords.slice(0, 39).map((w, i) => spoken(w, i * 100, i * 100 + 90)), spoken(' end.")', 3900, 3990), spoken(" Next", 4000, 4100)],
      [[...fortyWords.slice(0, 39), ' end.")', " Next"].join("").trim()],
    ],
    ["translated tokens only make no line", [translated("Xin chào"), translated(" bạn")], []],
    ["tokens that are not a list make no line", { 0: spoken("a", 0, 1) }, []],
    ["a token not a list or without text is skipped", [spoken(" A", 0, 100), "junk", [null, 1, 2, "1", "en", false], [5, 1, 2], spoken(" B", 200, 300)], ["A B"]],
    ["a piece of white space alone makes no line", [spoken("  ", 0, 100)], []],
  ])("%s", (_name, tokens, expected) => {
    expect(lines(tokens)).toEqual(expected);
  });

  it("makes each line a transcript segment timed from the job's start", () => {
    const { segments } = transcriptFromTokens([spoken(" Xin", 1000, 1400, 1), spoken(" chào ", 1500, 2500, 1), spoken(" Ok", 9000, 9500, null)], NINE);
    expect(segments).toEqual([
      {
        id: "file-1",
        timestamp: new Date(NINE + 1000).toISOString(),
        startedAt: (NINE + 1000) / 1000,
        endedAt: (NINE + 2500) / 1000,
        audioSource: "file",
        rawText: "Xin chào",
        cleanText: "Xin chào",
        speaker: "Người nói 1",
        speakerProvisional: false,
      },
      expect.objectContaining({ id: "file-2", speaker: null, startedAt: (NINE + 9000) / 1000, endedAt: (NINE + 9500) / 1000 }),
    ]);
  });

  it("counts times that are not numbers as 0", () => {
    const { segments } = transcriptFromTokens([[" A", "x", null, "1", "en", false]], NINE);
    expect(segments[0]).toMatchObject({ startedAt: NINE / 1000, endedAt: NINE / 1000 });
    expect(JSON.stringify(segments)).not.toContain("NaN");
  });

  it("gathers the translation pieces before a spoken token into a paragraph of the lines heard", () => {
    const tokens = [
      spoken(" One", 0, 500, "1"),
      spoken(" two", 600, 900, "2"),
      translated("Một"),
      translated(" hai"),
      spoken(" three", 5000, 5500, "1"),
      translated("Ba"),
    ];
    const { segments, translations } = transcriptFromTokens(tokens, NINE);
    expect(segments.map((s) => s.id)).toEqual(["file-1", "file-2", "file-3"]);
    expect(translations).toEqual([
      { entryIds: ["file-1", "file-2"], translatedText: "Một hai" },
      { entryIds: ["file-3"], translatedText: "Ba" },
    ]);
  });

  it("continues the last paragraph when the next one starts with the same line", () => {
    const tokens = [spoken(" Part", 0, 300), translated("Phần"), spoken(" more", 400, 700), translated("thêm"), spoken(" new", 5000, 5100), translated("mới")];
    expect(transcriptFromTokens(tokens, NINE).translations).toEqual([
      { entryIds: ["file-1"], translatedText: "Phần thêm" },
      { entryIds: ["file-2"], translatedText: "mới" },
    ]);
  });
});

describe("plain transcript", () => {
  const tokens = [spoken(" Hello", 0, 500, "1"), spoken(" Bye", 65 * 60_000, 65 * 60_000 + 500, null), translated("Xin chào"), spoken(" Again", 70 * 60_000, 70 * 60_000 + 100, null), translated("Lần nữa")];
  const transcript = transcriptFromTokens(tokens, NINE);

  it("gives each line's clock time, the speaker and the text, then the paragraphs", () => {
    expect(plainTranscript(transcript.segments, transcript.translations)).toBe(
      [
        "09:00 · File ghi âm · Người nói 1: Hello",
        "10:05 · File ghi âm: Bye",
        "10:10 · File ghi âm: Again",
        "",
        "BẢN DỊCH TIẾNG VIỆT THEO ĐOẠN",
        "ĐOẠN 1",
        "Xin chào",
        "",
        "ĐOẠN 2",
        "Lần nữa",
      ].join("\n"),
    );
  });

  it("leaves the translation block out when there is none, and puts a link's source first", () => {
    const only = transcriptFromTokens([spoken(" Hello", 0, 500, "1")], NINE);
    expect(noteTranscript({}, only)).toBe("09:00 · File ghi âm · Người nói 1: Hello");
    expect(noteTranscript({ sourceUrl: "https://example.com/v" }, only)).toBe("Nguồn: https://example.com/v\n\n09:00 · File ghi âm · Người nói 1: Hello");
  });
});

describe("texts", () => {
  const file = { path: "/a", name: "Họp tuần.final.m4a", size: 1, durationSeconds: 20, modifiedMs: 0 };

  it.each([
    [{ ...file }, 'file ghi âm do người dùng chọn, tên file "Họp tuần.final" (có thể là cuộc họp, bài giảng, phỏng vấn…)'],
    [{ ...file, name: "Talk.webm", sourceUrl: "https://www.youtube.com/watch?v=1" }, 'video/âm thanh từ link youtube.com, tiêu đề "Talk"'],
    [{ ...file, name: "Talk.webm", sourceUrl: "https://wwwx.example.org/a" }, 'video/âm thanh từ link wwwx.example.org, tiêu đề "Talk"'],
    [{ ...file, name: "Talk.webm", sourceUrl: "not a link" }, 'video/âm thanh từ link not a link, tiêu đề "Talk"'],
  ])("source description %#", (f, expected) => {
    expect(sourceDescription(f)).toBe(expected);
  });

  it.each([
    [1024 * 1024 - 1, "1024 KB"],
    [1024 * 1024, "1.0 MB"],
    [5 * 1024 * 1024 + 300_000, "5.3 MB"],
    [1, "1 KB"],
    [0, "0 KB"],
  ])("size of %d bytes is %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });

  it.each([
    [20, "20 giây"],
    [19.8, "19 giây"],
    [59.9, "59 giây"],
    [59, "59 giây"],
    [60, "1 phút 0 giây"],
    [3599, "59 phút 59 giây"],
    [3600, "1 giờ 0 phút"],
    [3 * 3600 + 1, "3 giờ 0 phút"],
    [5 * 3600 + 125, "5 giờ 2 phút"],
    [null, null],
    [Number.NaN, null],
  ])("duration of %s s is %s", (seconds, text) => {
    expect(durationText(seconds)).toBe(text);
  });

  it.each([
    [3 * 3600 + 1, 181, true],
    [18_000, 300, true],
    [18_001, 301, false],
    [0.2, 1, true],
    [60, 1, true],
    [60.1, 2, true],
    [null, null, true],
    [Number.POSITIVE_INFINITY, null, true],
  ])("a file of %s s costs %s minutes (startable: %s)", (seconds, minutes, canStart) => {
    expect(costMinutes(seconds)).toBe(minutes);
    expect(startable(seconds)).toBe(canStart);
  });

  it.each([
    ["insufficient_credit", 121.5, "Không đủ phút: file này cần khoảng 3 phút. Hãy nạp thêm rồi thử lại."],
    ["insufficient_credit", null, "Không đủ phút để dịch file này. Hãy nạp thêm rồi thử lại."],
    ["signed_out", 10, "Hãy đăng nhập tài khoản Quorvane ở góc trái dưới."],
    ["offline", 10, "Mất kết nối khi gửi file. Phút đã giữ được hoàn lại; hãy thử lại."],
    ["upload_interrupted", 10, "Mất kết nối khi gửi file. Phút đã giữ được hoàn lại; hãy thử lại."],
    ["upload_failed", 10, "Máy chủ không nhận được file. Phút đã giữ được hoàn lại; hãy thử lại."],
    ["Không nghe thấy lời nói nào trong file.", 10, "Không nghe thấy lời nói nào trong file."],
    ["Chưa cấu hình", 10, "Chưa cấu hình"],
    ["Hãy thử lại", 10, "Hãy thử lại"],
    ["job_missing", 10, "Không dịch được file này. Phút đã giữ được hoàn lại; hãy thử lại sau."],
    ["<b>boom</b>", 10, "Không dịch được file này. Phút đã giữ được hoàn lại; hãy thử lại sau."],
  ])("file error %s", (error, duration, shown) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(fileErrorMessage(error, duration)).toBe(shown);
    expect(log.mock.calls.length > 0).toBe(shown.startsWith("Không dịch được"));
  });

  it.each([
    ["Video này cần đăng nhập", "Video này cần đăng nhập"],
    ["YouTube chặn", "YouTube chặn"],
    ["Âm thanh quá dài", "Âm thanh quá dài"],
    ["Công cụ lỗi", "Công cụ lỗi"],
    ["Đang tải link khác", "Đang tải link khác"],
    ["Mất kết nối", "Mất kết nối"],
    ["Link không hợp lệ", "Link không hợp lệ"],
    ["ERROR: 403", "Không lấy được âm thanh từ link này. Hãy thử lại sau."],
  ])("link error %s", (error, shown) => {
    const log = vi.spyOn(console, "error").mockImplementation(() => undefined);
    expect(linkErrorMessage(error)).toBe(shown);
    expect(log).toHaveBeenCalledTimes(shown === error ? 0 : 1);
  });

  it.each([
    ["https://example.com/v", true],
    ["  http://a.b  ", true],
    ["https://localhost/v", false],
    ["ftp://example.com", false],
    ["https://exa mple.com", false],
  ])("link %s is accepted: %s", (link, ok) => {
    expect(linkLooksValid(link)).toBe(ok);
  });

  it("names the link host without www", () => {
    expect(linkHost("https://www.example.com/a")).toBe("example.com");
    expect(linkHost("::")).toBe("::");
  });

  it.each([
    // Each run of the characters becomes one space; the spaces around it stay.
    ['Họp: "Q3" / kế hoạch?', "Họp   Q3    kế hoạch - bản ghi.txt"],
    ["a<b>|c", "a b c - bản ghi.txt"],
    ["  ", "Ban ghi - bản ghi.txt"],
    ["***", "Ban ghi - bản ghi.txt"],
    ["a".repeat(90), "a".repeat(80) + " - bản ghi.txt"],
  ])("transcript file of %j is %s", (title, name) => {
    expect(transcriptFileName(title)).toBe(name);
  });

  it("cuts a long title at characters, not UTF-16 units", () => {
    expect(Array.from(cleanedTitle("😀".repeat(90)))).toHaveLength(80);
  });

  it("encodes the UTF-8 bytes of Vietnamese text", () => {
    const text = "Xin chào, Người nói 1: tiếng Việt 😀";
    expect(Buffer.from(base64OfText(text), "base64").toString("utf8")).toBe(text);
    const long = "ệ".repeat(100_000);
    expect(Buffer.from(base64OfText(long), "base64").toString("utf8")).toBe(long);
  });
});

describe("purposes", () => {
  it("offers the seven purposes in order", () => {
    expect(PURPOSES.map((p) => [p.label, p.purpose.kind, p.purpose.scriptOnly])).toEqual([
      ["Chỉ lấy phụ đề (SRT)", null, true],
      ["Tóm tắt", null, false],
      ["Biên bản họp", "meeting", false],
      ["Bài học", "lecture", false],
      ["Bài viết", "article", false],
      ["Bài đăng MXH", "post", false],
      ["Theo yêu cầu", "custom", false],
    ]);
  });

  const summary = { kind: null, instruction: "", scriptOnly: false };
  it.each([
    ['{"kind":"meeting","instruction":"ngắn","scriptOnly":false}', { kind: "meeting", instruction: "ngắn", scriptOnly: false }],
    ['{"kind":null,"scriptOnly":true}', { kind: null, instruction: "", scriptOnly: true }],
    ['{"kind":"post","scriptOnly":"true"}', { kind: "post", instruction: "", scriptOnly: false }],
    ['{"instruction":"x"}', summary],
    ["[1]", summary],
    ["{not json", summary],
    [null, summary],
  ])("stored %s is read as %j", (stored, purpose) => {
    expect(parsePurpose(stored)).toEqual(purpose);
  });

  it("resets a stored purpose that matches none of the seven to the summary", () => {
    expect(purposeOnOpen('{"kind":"poem","instruction":"x"}')).toEqual(summary);
    expect(purposeOnOpen('{"kind":"custom","instruction":"viết thơ"}')).toEqual({ kind: "custom", instruction: "viết thơ", scriptOnly: false });
  });

  it.each([
    [{ kind: "custom", instruction: "  ", scriptOnly: false }, false],
    [{ kind: "custom", instruction: "tóm 10 ý", scriptOnly: false }, true],
    [{ kind: "meeting", instruction: "", scriptOnly: false }, true],
    [summary, true],
  ])("%j is valid: %s", (purpose, valid) => {
    expect(purposeValid(purpose)).toBe(valid);
  });

  it("matches on kind and the script flag, a missing flag counting as false", () => {
    expect(purposeMatches({ kind: "meeting", instruction: "a", scriptOnly: false }, { kind: "meeting", instruction: "b", scriptOnly: false })).toBe(true);
    expect(purposeMatches({ kind: null, instruction: "", scriptOnly: true }, summary)).toBe(false);
    expect(purposeMatches({ kind: null, instruction: "" } as never, summary)).toBe(true);
  });
});
