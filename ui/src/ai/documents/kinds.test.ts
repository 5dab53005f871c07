import { describe, expect, it } from "vitest";
import type { Note, TranscriptSegment } from "../../lib/note-record";
import { documentTitle, kindLabel, readingMinutes, reusableDigest, transcriptLines } from "./kinds";

const seg = (id: string, timestamp: string, cleanText: string, speaker?: string | null): TranscriptSegment => ({
  id,
  timestamp,
  startedAt: Date.parse(timestamp) / 1000,
  audioSource: "microphone",
  rawText: cleanText,
  cleanText,
  speaker,
});

describe("transcript lines in the writer's form", () => {
  it.each<[string, Partial<Note>, string[]]>([
    ["plain transcript: trimmed, blank lines left out", { transcript: "  Mở đầu  \r\n\n\t\nChốt lại\rHết" }, ["Mở đầu", "Chốt lại", "Hết"]],
    ["nothing at all", { transcript: "" }, []],
    ["an ill-typed transcript reads as none", { transcript: 42 as unknown as string }, []],
    [
      "segments: time since the first, speaker, blank ones left out",
      {
        transcript: "bỏ qua vì có segment",
        transcriptSegments: [
          seg("a", "2024-05-01T09:00:00Z", " Chào cả nhóm ", "Hà"),
          seg("b", "2024-05-01T09:00:07Z", "   "),
          seg("c", "2024-05-01T09:01:05.900Z", "Bắt đầu nhé", null),
          seg("d", "2024-05-01T11:02:03Z", "Hết giờ", "  "),
        ],
      },
      ["[0:00:00] Hà: Chào cả nhóm", "[0:01:05] Bắt đầu nhé", "[2:02:03] Hết giờ"],
    ],
    [
      "a time that cannot be read, or before the first, is 0",
      {
        transcriptSegments: [
          seg("a", "2024-05-01T09:00:10Z", "Một"),
          { ...seg("b", "2024-05-01T09:00:00Z", "Hai"), timestamp: "không phải giờ", startedAt: undefined as unknown as number },
          seg("c", "2024-05-01T09:00:00Z", "Ba"),
        ],
      },
      ["[0:00:00] Một", "[0:00:00] Hai", "[0:00:00] Ba"],
    ],
    [
      "segments from another device without text or with odd members",
      { transcriptSegments: [{ id: "x" } as TranscriptSegment, null as unknown as TranscriptSegment, seg("y", "2024-05-01T09:00:00Z", "Còn lại")] },
      ["[0:00:00] Còn lại"],
    ],
  ])("%s", (_name, note, lines) => {
    expect(transcriptLines({ transcript: "", ...note } as Note)).toEqual(lines);
  });
});

describe("the digest is sent only for the lines it was made from", () => {
  const lines = ["[0:00:00] Hà: Chào", "[0:00:05] Minh: Bắt đầu"];
  const size = lines.join("\n").length;
  it.each<[string, unknown, string[]]>([
    ["same size", { size, parts: ["phần 1", "phần 2"] }, ["phần 1", "phần 2"]],
    ["the transcript grew since", { size: size - 1, parts: ["phần 1"] }, []],
    ["no size", { parts: ["phần 1"] }, []],
    ["size as text", { size: String(size), parts: ["phần 1"] }, []],
    ["no parts", { size }, []],
    ["parts that are not texts", { size, parts: ["phần 1", 7] }, []],
    ["no digest", undefined, []],
  ])("%s", (_name, digest, sent) => {
    expect(reusableDigest({ digest } as Note, lines)).toEqual(sent);
  });
});

describe("reading estimate", () => {
  it.each([
    [9000, 10],
    [449, 0],
    [450, 1],
    [0, 0],
  ])("%i characters joined read in ~%i minutes", (chars, minutes) => {
    // Two lines whose joined text (with its line break) has the given length.
    const lines = chars > 1 ? ["a".repeat(chars - 1 - Math.floor(chars / 2)), "b".repeat(Math.floor(chars / 2))] : chars ? ["a"] : [];
    expect(lines.join("\n").length).toBe(chars);
    expect(readingMinutes(lines)).toBe(minutes);
  });
});

describe("document titles and labels", () => {
  it.each<[string, string, string, string]>([
    ["first level-1 heading, bold marks removed", "Mở đầu\n## Phần\n# **Biên bản** tuần 3 \n# Sau", "Họp", "Biên bản tuần 3"],
    ["a level-2 heading is not a title", "## Phần một\n#Không cách", "  Họp tuần  ", "Họp tuần"],
    ["no heading and no title: the kind", "Chỉ có đoạn văn", "  ", "Biên bản họp"],
  ])("%s", (_name, markdown, title, expected) => {
    expect(documentTitle({ kind: "meeting", markdown }, { title })).toBe(expected);
  });

  it.each([
    ["workshop", "Tóm tắt workshop"],
    ["post", "Bài đăng MXH"],
    ["custom", "Theo yêu cầu"],
    ["summary", "Tài liệu"],
    [undefined, "Tài liệu"],
  ])("kind %s is labelled %s", (kind, label) => {
    expect(kindLabel(kind)).toBe(label);
  });
});
