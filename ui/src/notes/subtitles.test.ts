import { describe, expect, it } from "vitest";
import type { Note, TranscriptSegment } from "../lib/note-record";
import {
  balancedSplit,
  lineTranslations,
  offersSubtitles,
  offersTranslatedSubtitles,
  srtTime,
  subtitleCues,
  subtitleFileName,
  subtitles,
} from "./subtitles";

const seg = (id: string, startedAt: number, cleanText: string, endedAt?: number): TranscriptSegment => ({
  id,
  timestamp: "",
  startedAt,
  endedAt,
  audioSource: "file",
  rawText: cleanText,
  cleanText,
});

// createdAt that cannot be parsed: the base is the first segment's start.
const note = (segments: TranscriptSegment[], over: Partial<Note> = {}): Note => ({
  id: "n",
  title: "Họp",
  createdAt: "",
  updatedAt: "",
  duration: 0,
  groupID: null,
  summary: "",
  transcript: "",
  transcriptSegments: segments,
  ...over,
});

const words = (n: number) => Array.from({ length: n }, (_, i) => `w${i}`).join(" ");

describe("SRT timing", () => {
  it("writes one cue for a short line", () => {
    const text = "một hai ba bốn năm";
    expect(subtitles(note([seg("a", 10, text, 12)]), "source")).toBe(`1\n00:00:00,000 --> 00:00:02,000\n${text}\n`);
  });

  it.each([
    ["no end: the next start cuts 4 s to 3 s", [seg("a", 10, words(10)), seg("b", 13, "x", 14)], [0, 3]],
    ["no end and no successor: 0.4 s per word", [seg("a", 10, words(10))], [0, 4]],
    ["no end, few words: at least 1.5 s", [seg("a", 10, "hai từ")], [0, 1.5]],
    ["end not after the start counts as none", [seg("a", 10, "ba từ đây", 9)], [0, 1.5]],
    ["same start as the next: 0.8 s", [seg("a", 10, "một", 15), seg("b", 10, "hai", 12)], [0, 0.8]],
  ])("%s", (_name, segments, [start, end]) => {
    const first = subtitleCues(note(segments), "source")[0];
    expect(first.start).toBeCloseTo(start, 9);
    expect(first.end).toBeCloseTo(end, 9);
  });

  it("measures from the note's creation when that comes first", () => {
    const n = note([seg("a", 1_700_000_010, "x", 1_700_000_011)], { createdAt: new Date(1_700_000_000_000).toISOString() });
    expect(subtitleCues(n, "source")[0]).toMatchObject({ start: 10, end: 11 });
  });

  it("splits a 200-character line over 5 s into three cues timed by their lengths", () => {
    const text = Array.from({ length: 40 }, (_, i) => (i % 2 ? "abcd" : "efg")).join(" ") + " " + "z".repeat(20);
    expect(text.length).toBe(200);
    const cues = subtitleCues(note([seg("a", 0, text, 5)]), "source");
    expect(cues).toHaveLength(3);
    expect(cues.map((c) => c.text).join(" ")).toBe(text);
    const total = cues.reduce((a, c) => a + c.text.length, 0);
    cues.forEach((c, i) => {
      expect(c.start).toBeCloseTo(i === 0 ? 0 : cues[i - 1].end, 9);
      expect(c.end - c.start).toBeCloseTo((5 * c.text.length) / total, 9);
    });
    expect(cues[2].end).toBe(5);
  });

  it("splits a long cue by time even when its text is short", () => {
    const cues = subtitleCues(note([seg("a", 0, words(6), 15)]), "source");
    expect(cues).toHaveLength(3); // ceil(15 / 7)
    expect(cues[2].end).toBe(15);
  });

  it("skips blank lines without a gap in the numbering", () => {
    const out = subtitles(note([seg("a", 0, "một", 1), seg("b", 1, "   ", 2), seg("c", 2, "ba", 3)]), "source");
    expect(out).toBe("1\n00:00:00,000 --> 00:00:01,000\nmột\n\n2\n00:00:02,000 --> 00:00:03,000\nba\n");
  });

  it.each([
    [0, "00:00:00,000"],
    [-1, "00:00:00,000"],
    [1.0005, "00:00:01,001"],
    [59.9999, "00:01:00,000"],
    [3661.5, "01:01:01,500"],
    [360000, "100:00:00,000"],
  ])("time %d", (seconds, want) => {
    expect(srtTime(seconds)).toBe(want);
  });
});

describe("translations on the lines they translate", () => {
  it("gives one sentence to each of two equal lines", () => {
    const n = note([seg("a", 0, "hello there", 2), seg("b", 2, "good night", 4)], {
      translations: [{ entryIds: ["a", "b", "missing"], text: " Xin chào. Chúc ngủ ngon. " }],
    });
    expect([...lineTranslations(n)]).toEqual([
      ["a", "Xin chào."],
      ["b", "Chúc ngủ ngon."],
    ]);
  });

  it("splits by length when there are fewer sentences than lines, and appends to a line's own", () => {
    const n = note([seg("a", 0, "x".repeat(30), 2), seg("b", 2, "y".repeat(30), 4)], {
      translations: [
        { entryIds: ["a"], text: "Trước." },
        { entryIds: ["a", "b"], text: "một hai ba bốn" },
        { entryIds: ["zz"], text: "bỏ qua" },
        { entryIds: ["b"], text: "  " },
      ],
    });
    expect([...lineTranslations(n)]).toEqual([
      ["a", "Trước. một hai"],
      ["b", "ba bốn"],
    ]);
  });

  it.each([
    ["vi", "1\n00:00:00,000 --> 00:00:02,000\nXin chào\n\n2\n00:00:02,000 --> 00:00:04,000\nsame\n"],
    ["bilingual", "1\n00:00:00,000 --> 00:00:02,000\nhello\nXin chào\n\n2\n00:00:02,000 --> 00:00:04,000\nsame\n"],
  ] as const)("mode %s: the translation or the spoken text, one line when they are equal", (mode, want) => {
    const n = note([seg("a", 0, "hello", 2), seg("b", 2, "same", 4)], {
      translations: [
        { entryIds: ["a"], text: "Xin chào" },
        { entryIds: ["b"], text: "same" },
      ],
    });
    expect(subtitles(n, mode)).toBe(want);
  });

  it("pairs the pieces of both languages when one text needs more cues", () => {
    const spoken = words(30); // long enough for two cues of text
    const n = note([seg("a", 0, spoken, 4)], { translations: [{ entryIds: ["a"], text: "ngắn" }] });
    const cues = subtitleCues(n, "bilingual");
    expect(cues).toHaveLength(1);
    expect(cues[0].text).toBe(`${spoken}\nngắn`);
  });
});

describe("balanced split", () => {
  it.each([
    ["a b c d", 2, ["a b", "c d"]],
    ["  one  ", 3, ["one"]],
    ["", 2, [""]],
    ["aaaa b c d e f", 2, ["aaaa b", "c d e f"]],
    ["a b c", 1, ["a b c"]],
  ])("%j in %d", (text, k, want) => {
    expect(balancedSplit(text, k)).toEqual(want);
  });
});

describe("offers and file names", () => {
  it("offers subtitles for timed notes, translated ones only with a translation", () => {
    expect(offersSubtitles(note([]))).toBe(false);
    const timed = note([seg("a", 0, "x", 1)]);
    expect(offersSubtitles(timed)).toBe(true);
    expect(offersTranslatedSubtitles(timed)).toBe(false);
    expect(offersTranslatedSubtitles({ ...timed, translations: [{ entryIds: ["a"], text: " " }] })).toBe(false);
    expect(offersTranslatedSubtitles({ ...timed, translations: [{ entryIds: ["a"], text: "dịch" }] })).toBe(true);
  });

  it.each([
    ["A/B", "vi", "A B - tieng-viet.srt"],
    ['  a:*?"<>|b  c\\d ', "source", "a b c d - goc.srt"],
    ["///", "bilingual", "Quorvane - song-ngu.srt"],
    ["ấ".repeat(90), "source", `${"ấ".repeat(80)} - goc.srt`],
  ] as const)("%j", (title, mode, want) => {
    expect(subtitleFileName(title, mode)).toBe(want);
  });
});
