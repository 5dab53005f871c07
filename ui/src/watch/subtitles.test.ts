import { describe, expect, it } from "vitest";
import { chooseSubtitles, parseCues, subtitleLanguage, type SubtitleFile } from "./subtitles";

const SRT = [
  "1",
  "00:00:01,000 --> 00:00:02,500",
  "Xin chào",
  "các bạn",
  "",
  "2",
  "00:00:03,000 --> 00:00:04,000",
  "<i>Hôm nay</i> &amp; ngày mai",
  "",
].join("\r\n");

const VTT = [
  "WEBVTT",
  "",
  "NOTE made by hand",
  "",
  "intro",
  "01:02.250 --> 01:04.000 align:start position:10%",
  "<v Lan>Hello</v>   there",
  "",
  "1:00:00.5-->1:00:01",
  "An hour in",
].join("\n");

describe("parseCues", () => {
  it("reads SRT with CRLF, joins lines and strips mark-up", () => {
    expect(parseCues(SRT)).toEqual([
      { start: 1, end: 2.5, text: "Xin chào các bạn" },
      { start: 3, end: 4, text: "Hôm nay & ngày mai" },
    ]);
  });

  it("reads WebVTT: header and notes have no times, cue settings and identifiers are ignored", () => {
    expect(parseCues(VTT)).toEqual([
      { start: 62.25, end: 64, text: "Hello there" },
      { start: 3600.5, end: 3601, text: "An hour in" },
    ]);
  });

  it.each<[string, string, { start: number; end: number; text: string }[]]>([
    ["lone carriage returns", "00:00:01.000 --> 00:00:02.000\rOne\r\r00:00:03.000 --> 00:00:04.000\rTwo", [
      { start: 1, end: 2, text: "One" },
      { start: 3, end: 4, text: "Two" },
    ]],
    ["three blank lines between blocks", "00:01 --> 00:02\nA\n\n\n\n00:03 --> 00:04\nB", [
      { start: 1, end: 2, text: "A" },
      { start: 3, end: 4, text: "B" },
    ]],
    ["the cues sorted by start", "00:09 --> 00:10\nLate\n\n00:01 --> 00:02\nEarly", [
      { start: 1, end: 2, text: "Early" },
      { start: 9, end: 10, text: "Late" },
    ]],
    ["end equal to start dropped", "00:05 --> 00:05\nNothing\n\n00:06 --> 00:07\nKept", [{ start: 6, end: 7, text: "Kept" }]],
    ["end before start dropped", "00:05 --> 00:04\nBackwards", []],
    ["no text, or only tags, dropped", "00:01 --> 00:02\n\n00:03 --> 00:04\n<b> </b>", []],
    ["a time line that does not match is no time line", "1 --> 2\nNumbers", []],
    ["only the first line with --> gives the times", "00:01 --> 00:02\n00:03 --> 00:04", [
      { start: 1, end: 2, text: "00:03 --> 00:04" },
    ]],
    ["entities decoded once", "00:01 --> 00:02\n&lt;b&gt; &quot;x&quot; &#39;y&#39; a&nbsp;b &amp;lt;", [
      { start: 1, end: 2, text: "<b> \"x\" 'y' a b &lt;" },
    ]],
    ["fraction after a comma in WebVTT-style minutes", "12:34,5 --> 12:35\nMixed", [{ start: 754.5, end: 755, text: "Mixed" }]],
    ["empty text", "", []],
  ])("%s", (_name, text, cues) => {
    expect(parseCues(text)).toEqual(cues);
  });
});

const file = (language: string, name: string, text: string): SubtitleFile => ({ language, name, text });
const cue = (text: string) => ({ start: 0, end: 1, text });

describe("subtitleLanguage", () => {
  it.each<[string, string]>([
    ["vi", "vi"],
    ["EN", "en"],
    ["pt-BR", "pt"],
    ["zh_Hant", "zh"],
    ["-x", ""],
  ])("tag %j is %j", (tag, language) => {
    expect(subtitleLanguage(file(tag, "talk.srt", ""), [cue("Xin chào các bạn")])).toBe(language);
  });

  it.each<[string, string[], string]>([
    ["Vietnamese text", ["Xin chào các bạn", "Hôm nay chúng ta họp"], "vi"],
    ["capital letters count too", ["ĐẶNG VĂN LÂM"], "vi"],
    ["English text", ["Hello there", "How are you"], "auto"],
    // 80 characters with exactly two Vietnamese letters is one fortieth, not more.
    ["exactly one fortieth", [`ă${"a".repeat(78)}ơ`], "auto"],
    ["just over one fortieth", [`ă${"a".repeat(77)}ơ`], "vi"],
    ["no cues", [], "auto"],
  ])("without a tag: %s", (_name, texts, language) => {
    expect(subtitleLanguage(file("", "talk.srt", ""), texts.map(cue))).toBe(language);
  });

  it("looks only at the first 40 cues", () => {
    const english = Array.from({ length: 40 }, () => cue("plain words here"));
    const vietnamese = Array.from({ length: 40 }, () => cue("đặng ưởng ợ"));
    expect(subtitleLanguage(file("", "talk.srt", ""), [...english, ...vietnamese])).toBe("auto");
    expect(subtitleLanguage(file("", "talk.srt", ""), [...vietnamese, ...english])).toBe("vi");
  });
});

describe("chooseSubtitles", () => {
  const text = (words: string) => `00:00:01,000 --> 00:00:02,000\n${words}`;

  it.each<[string, SubtitleFile[], string | null]>([
    ["Vietnamese first", [file("en", "talk.en.srt", text("Hi")), file("vi", "talk.vi.srt", text("Chào"))], "talk.vi.srt"],
    [
      "an untagged Vietnamese file counts as Vietnamese",
      [file("en", "talk.en.srt", text("Hi")), file("", "talk.srt", text("Xin chào các bạn"))],
      "talk.srt",
    ],
    ["English before other languages", [file("de", "talk.de.srt", text("Hallo")), file("EN-us", "talk.EN-us.srt", text("Hi"))], "talk.EN-us.srt"],
    ["the first other language in name order", [file("", "talk.srt", text("Hola")), file("de", "talk.de.srt", text("Hallo"))], "talk.srt"],
    ["the first of two Vietnamese files", [file("vi", "a.vi.srt", text("Một")), file("vi-VN", "a.vi-VN.srt", text("Hai"))], "a.vi.srt"],
    ["a file without cues is passed over", [file("vi", "talk.vi.srt", "WEBVTT\n\n"), file("en", "talk.en.srt", text("Hi"))], "talk.en.srt"],
    ["no file with cues", [file("vi", "talk.vi.srt", "not subtitles")], null],
    ["no files", [], null],
  ])("%s", (_name, files, chosen) => {
    expect(chooseSubtitles(files)?.file.name ?? null).toBe(chosen);
  });

  it("hands over the cues and the language", () => {
    expect(chooseSubtitles([file("pt-BR", "talk.pt-BR.vtt", `WEBVTT\n\n${text("Olá &amp; tchau")}`)])).toEqual({
      file: file("pt-BR", "talk.pt-BR.vtt", `WEBVTT\n\n${text("Olá &amp; tchau")}`),
      language: "pt",
      cues: [{ start: 1, end: 2, text: "Olá & tchau" }],
    });
  });
});
