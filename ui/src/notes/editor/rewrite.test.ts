import { createHash } from "node:crypto";
import { describe, expect, test } from "vitest";
import type { Note, TranscriptSegment } from "../../lib/note-record";
import {
  cleanMarkdown,
  CONTEXT_SUFFIX_START,
  passageContext,
  passageInstruction,
  passageRequest,
  PASSAGE_PRESETS,
  summaryRequest,
  SUMMARY_PRESETS,
} from "./rewrite";

const segment = (id: string, startedAt: number, cleanText: string, speaker?: string | null): TranscriptSegment => ({
  id,
  timestamp: new Date(startedAt * 1000).toISOString(),
  startedAt,
  audioSource: "microphone",
  rawText: cleanText,
  cleanText,
  speaker,
});

const note = (changes: Partial<Note> = {}): Note => ({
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

const T0 = 1_772_442_000;

test("the preset instructions are the fixed texts", () => {
  const texts = [...SUMMARY_PRESETS, ...PASSAGE_PRESETS].map((p) => p.instruction).join("\n");
  expect(createHash("sha256").update(texts).digest("hex").slice(0, 16)).toBe("d31162af3c4c6dce");
  expect(SUMMARY_PRESETS.filter((p) => p.transcript).map((p) => p.label)).toEqual(["Bổ sung từ transcript"]);
  expect(PASSAGE_PRESETS.filter((p) => p.transcript).map((p) => p.label)).toEqual(["Chi tiết hơn"]);
});

describe("the digest goes only with the transcript it was made from", () => {
  const lines = ["[0:00:00] một", "[0:00:04] hai"];
  const size = lines.join("\n").length;
  test("both rewrites send the note's digest by that rule", () => {
    const segments = [segment("a", T0, "một"), segment("b", T0 + 4, "hai")];
    const fresh = note({ transcriptSegments: segments, digest: { size, parts: ["p"] } });
    const stale = note({ transcriptSegments: segments, digest: { size: 3, parts: ["p"] } });
    expect(summaryRequest(fresh, "## A", "x").digest).toEqual(["p"]);
    expect(summaryRequest(stale, "## A", "x").digest).toEqual([]);
    expect(passageRequest(fresh, "a", undefined, { instruction: "x", transcript: true }).digest).toEqual(["p"]);
    expect(passageRequest(stale, "a", undefined, { instruction: "x", transcript: true }).digest).toEqual([]);
  });
});

test("a whole-summary request", () => {
  const n = note({ transcriptSegments: [segment("a", T0, "một", "An")] });
  expect(summaryRequest(n, "## Ý chính", "Ngắn lại")).toEqual({
    title: "Họp tuần",
    lines: ["[0:00:00] An: một"],
    digest: [],
    current: "## Ý chính",
    kind: "summary",
    length: "medium",
    instruction: "Ngắn lại",
  });
});

test("a passage request sends the transcript only for a preset that asks for it", () => {
  const n = note({ transcriptSegments: [segment("a", T0, "một")] });
  expect(passageRequest(n, "**đoạn**", "câu có đoạn", { instruction: "Sửa", transcript: false })).toEqual({
    title: "Họp tuần",
    lines: [],
    digest: [],
    current: "**đoạn**",
    kind: "selection",
    length: "medium",
    instruction: `Sửa${CONTEXT_SUFFIX_START}câu có đoạn"`,
  });
  expect(passageRequest(n, "đoạn", undefined, { instruction: "Chi tiết", transcript: true }).lines).toEqual(["[0:00:00] một"]);
});

describe("the sentence context", () => {
  test("its fixed part is 103 characters with the closing quote", () => {
    expect(Array.from(`${CONTEXT_SUFFIX_START}"`).length).toBe(103);
  });

  const context = (n: number) => "ư".repeat(n);
  // Limits in Unicode scalar values: an emoji counts one, as the writer counts it.
  test.each<[string, string, string | undefined, boolean]>([
    ["no context", "Sửa lỗi", undefined, false],
    ["short request, longest context", "Sửa lỗi", context(1200), true],
    ["exactly 2,000 with the context", "x".repeat(2000 - 103 - 1200), context(1200), true],
    ["one over: the request alone", "x".repeat(2000 - 103 - 1200 + 1), context(1200), false],
    ["emoji count one each", "😀".repeat(2000 - 103 - 10), context(10), true],
    ["a full field never takes a context", "y".repeat(2000), context(5), false],
  ])("%s", (_, instruction, ctx, withContext) => {
    const sent = passageInstruction(instruction, ctx);
    expect(sent).toBe(withContext ? `${instruction}${CONTEXT_SUFFIX_START}${ctx}"` : instruction);
    expect(Array.from(sent).length).toBeLessThanOrEqual(2000);
  });

  test.each<[string, string, string, boolean]>([
    ["block longer than the selection", "Chúng ta chốt ngân sách quý hai.", "ngân sách", true],
    ["the whole block selected", "ngân sách", "ngân sách", false],
    ["block of 1,200 characters", "a".repeat(1199) + "b", "b", true],
    ["block of 1,201 characters", "a".repeat(1200) + "b", "b", false],
  ])("%s", (_, block, selected, has) => {
    expect(passageContext(block, selected)).toBe(has ? block : undefined);
  });
});

test.each<[string, string, string]>([
  ["bare &nbsp; lines emptied, long breaks collapsed, trimmed", "a\n\n&nbsp;\n\n \t&nbsp;\t\n\nb\n\n", "a\n\nb"],
  ["&nbsp; inside text stays", "a&nbsp;b\n\n\n\nc", "a&nbsp;b\n\nc"],
  ["two breaks stay two", "## A\n\n- x\n- y\n\n", "## A\n\n- x\n- y"],
  ["blank", "\n\n&nbsp;\n\n", ""],
])("saved form: %s", (_, markdown, saved) => {
  expect(cleanMarkdown(markdown)).toBe(saved);
});
