import { describe, expect, it } from "vitest";
import type { Folder, Note, TranscriptSegment } from "../lib/note-record";
import { emptyStructuredSummary, meetingNote, summaryAsMarkdown } from "../notes";
import {
  type NoteRecord,
  type SharePart,
  RECORD_FORMAT,
  canonicalJson,
  fingerprint,
  fromRecord,
  keepImages,
  memberHashes,
  mergeRecords,
  shareSnapshot,
  toRecord,
} from "./record";

const CREATED = "2025-03-05T02:00:00.000Z";
const CREATED_S = Date.parse(CREATED) / 1000;
const FOLDERS: Folder[] = [{ id: "f1", name: "Dự án Sao Mai" }];

const iso = (seconds: number) => new Date(seconds * 1000).toISOString();

const segment = (id: string, offset: number, over: Partial<TranscriptSegment> = {}): TranscriptSegment => ({
  id,
  timestamp: iso(CREATED_S + offset),
  startedAt: CREATED_S + offset,
  endedAt: CREATED_S + offset + 4,
  audioSource: "microphone",
  rawText: `câu ${id}`,
  cleanText: `câu ${id}`,
  speaker: "An",
  ...over,
});

const note = (over: Partial<Note> = {}): Note => ({
  id: "note-1",
  title: "Họp dự án",
  createdAt: CREATED,
  updatedAt: "2025-03-05T03:00:00.000Z",
  duration: 600,
  source: "meeting",
  groupID: "f1",
  summary: "TÓM TẮT\n• Chốt lịch",
  transcript: "câu a\ncâu b",
  transcriptSegments: [segment("a", 5), segment("b", 12)],
  ...over,
});

// The same note read on another device and written again, as sync does with every pulled note.
const roundTrip = (n: Note, folders: Folder[] = FOLDERS) => fromRecord(toRecord(n, folders));

describe("a record from another client", () => {
  const phone: NoteRecord = {
    format: RECORD_FORMAT,
    id: "note-9",
    title: "Phỏng vấn",
    titleAuto: false,
    createdAt: CREATED,
    editedAt: "2025-03-05T04:00:00.000Z",
    duration: 300,
    kind: "meeting",
    origin: "ios",
    folder: { id: "f1", name: "Dự án Sao Mai" },
    summary: "## Tóm tắt\n\n- Một ý",
    lines: [
      { id: "L1", start: 5, end: 9.5, text: "Xin chào", speaker: "Bình", audio: "microphone", mood: "vui" },
      { id: "L2", start: 11, text: "Tạm biệt", audio: "system", raw: "tạm biệt", timestamp: "2025-03-05T02:00:20.000Z" },
    ],
    chat: [{ id: "c1", role: "user", text: "Ai nói trước?", createdAt: "2025-03-05T04:01:00.000Z", photos: 2, reaction: "👍" }],
    extras: { desktop: { plainSummary: "TÓM TẮT\n• Một ý" }, ios: { pinned: true } },
    pinnedAt: "2025-03-06T00:00:00.000Z",
  };
  // JSON.parse, as every received record is made, so "__proto__" is an ordinary member.
  const received = JSON.parse(JSON.stringify(phone).replace('"pinnedAt"', '"__proto__":{"kept":1},"pinnedAt"'));

  it("comes back unchanged after a round trip through this program's note", () => {
    const { note: read, folder } = fromRecord(received);
    expect(folder).toEqual({ id: "f1", name: "Dự án Sao Mai" });
    expect(read).toMatchObject({ id: "note-9", title: "Phỏng vấn", titleEdited: true, groupID: "f1", summary: "TÓM TẮT\n• Một ý" });
    expect(read.summaryMarkdown).toBeUndefined();
    const written = toRecord(read, FOLDERS);
    expect(written).toEqual(received);
    expect(Object.getPrototypeOf(written)).toBe(Object.prototype);
    expect(canonicalJson(written)).toBe(canonicalJson(received));
    expect(fingerprint(written)).toBe(fingerprint(received));
  });

  it("reads its lines and chat in this program's model", () => {
    const { note: read } = fromRecord(received);
    expect(read.transcriptSegments).toEqual([
      { id: "L1", timestamp: iso(CREATED_S + 5), startedAt: CREATED_S + 5, endedAt: CREATED_S + 9.5, audioSource: "microphone", rawText: "Xin chào", cleanText: "Xin chào", speaker: "Bình" },
      { id: "L2", timestamp: "2025-03-05T02:00:20.000Z", startedAt: CREATED_S + 11, audioSource: "system", rawText: "tạm biệt", cleanText: "Tạm biệt", speaker: null },
    ]);
    expect(read.transcript).toBe("Xin chào\nTạm biệt");
    expect(read.chatMessages).toEqual([{ id: "c1", role: "user", content: "Ai nói trước?", createdAt: "2025-03-05T04:01:00.000Z" }]);
  });

  it.each([
    ["an unknown kind reads as a meeting", { kind: "podcast" }, { source: "meeting" }],
    ["a missing audio source reads as mic", { lines: [{ id: "x", start: 1, text: "t" }] }, { transcriptSegments: [expect.objectContaining({ audioSource: "mic" })] }],
    ["a folder this device does not have is still its folder id", { folder: { id: "f-other", name: "Khác" } }, { groupID: "f-other" }],
  ])("%s", (_name, change, expected) => {
    expect(fromRecord({ ...phone, ...change }).note).toMatchObject(expected);
  });

  it.each([
    [true, undefined],
    [false, true],
    [undefined, true],
  ])("titleAuto %s: titleEdited %s", (titleAuto, titleEdited) => {
    expect(fromRecord({ ...phone, titleAuto }).note.titleEdited).toBe(titleEdited);
  });

  it("is written with no folder when the folder does not exist here", () => {
    expect(toRecord(fromRecord(received).note, []).folder).toBeNull();
  });
});

describe("a note recorded here", () => {
  // Sync pushes a note when the fingerprint of its record changed: a note read from its own record
  // must give the same record again, or every pulled note would be pushed back.
  const startMs = Date.parse(CREATED) + 417;
  const entry = (id: string, offset: number, over = {}) => ({
    id,
    timestamp: iso(startMs / 1000 + offset),
    startedAt: startMs / 1000 + offset,
    endedAt: startMs / 1000 + offset + 2.718281828,
    sourceText: `lời ${id}`,
    audioSource: "system",
    ...over,
  });
  const recorded = meetingNote({
    id: "rec-1",
    title: "Cuộc họp · 05/03/2025, 09:00",
    folderId: null,
    startMs,
    endMs: startMs + 90_000,
    summary: { ...emptyStructuredSummary(), keyPoints: [{ id: "k", text: "Ý chính", evidenceIds: ["e2", "e1"] }] },
    entries: [
      entry("e1", 1.123456789, { speaker: "An", rawText: "loi e1" }),
      entry("e2", 7.000001, { timestamp: "2025-03-05T09:00:08+07:00", speakerProvisional: true }),
      entry("e3", 61.5),
    ],
    blocks: [
      { id: "b1", entryIds: ["e1"], sourceText: "lời e1", translatedText: "word one", pending: false, kind: "live" },
      { id: "b2", entryIds: ["e2", "e3"], sourceText: "…", translatedText: "the rest", pending: false, kind: "paragraph" },
    ],
    chatMessages: [{ id: "m", role: "assistant", content: "Trả lời", createdAt: CREATED, followUps: ["Tiếp?"], quote: "lời e2" }],
  });

  it("gives the same record after being read back, twice over", () => {
    const first = toRecord(recorded, FOLDERS);
    const again = toRecord(fromRecord(first).note, FOLDERS);
    expect(again).toEqual(first);
    expect(fingerprint(again)).toBe(fingerprint(first));
    expect(fingerprint(toRecord(fromRecord(again).note, FOLDERS))).toBe(fingerprint(first));
  });

  it("is read back with the lines, times and translations it had", () => {
    const read = fromRecord(toRecord(recorded, FOLDERS)).note;
    expect(read.transcriptSegments?.map((s) => [s.startedAt, s.endedAt, s.timestamp, s.speaker, s.speakerProvisional])).toEqual(
      recorded.transcriptSegments?.map((s) => [s.startedAt, s.endedAt, s.timestamp, s.speaker ?? null, s.speakerProvisional]),
    );
    expect(read.translations).toEqual(recorded.translations);
    expect(read.transcript).toBe(recorded.transcript);
    expect(read.summaryMarkdown).toBeUndefined();
  });
});

describe("unreadable records", () => {
  const good = toRecord(note(), FOLDERS);
  it.each([
    ["lines missing", { ...good, lines: undefined }],
    ["lines not a list", { ...good, lines: { a: 1 } }],
    ["chat missing", { ...good, chat: undefined }],
    ["chat not a list", { ...good, chat: "none" }],
    ["no createdAt and a line without timestamp", { ...good, createdAt: undefined, lines: [{ id: "a", start: 1, text: "t" }] }],
    ["createdAt not a date and a line without timestamp", { ...good, createdAt: "hôm qua", lines: [{ id: "a", start: 1, text: "t" }] }],
    ["a line that is not an object", { ...good, lines: ["câu"] }],
    ["a chat message without a text id", { ...good, chat: [{ id: 7, role: "user", text: "?" }] }],
    ["no id", { ...good, id: undefined }],
    ["not an object", ["quorvane.note/1"]],
    ["null", null],
  ])("%s: refused", (_name, record) => {
    expect(() => fromRecord(record)).toThrow(Error);
  });

  it("a line with its own timestamp is readable without createdAt", () => {
    const record = { ...good, createdAt: undefined, lines: [{ id: "a", start: 1, text: "t", timestamp: "2025-03-05T02:00:01.000Z" }] };
    expect(fromRecord(record).note.transcriptSegments?.[0].timestamp).toBe("2025-03-05T02:00:01.000Z");
  });
});

describe("the Markdown summary", () => {
  const structured = { ...emptyStructuredSummary(), decisions: [{ id: "d", text: "Chốt lịch", evidenceIds: ["a"] }] };

  it.each([
    ["generated from the structured summary", note({ structuredSummary: structured })],
    ["edited, then back to the generated text", note({ structuredSummary: structured, summaryMarkdown: summaryAsMarkdown(note({ structuredSummary: structured })) })],
    ["generated from the plain summary", note()],
  ])("%s: no summaryMarkdown after a round trip", (_name, n) => {
    const record = toRecord(n, FOLDERS);
    expect(record.summary).toBe(summaryAsMarkdown({ ...n, summaryMarkdown: undefined }));
    expect(roundTrip(n).note.summaryMarkdown).toBeUndefined();
  });

  it.each([
    ["edited here", note({ summaryMarkdown: "## Tóm tắt\n\n- Chốt lịch **thứ Hai**" })],
    ["edited with the structured summary present", note({ structuredSummary: structured, summaryMarkdown: "Chỉ một dòng" })],
  ])("%s: kept and written back unchanged", (_name, n) => {
    const read = roundTrip(n).note;
    expect(read.summaryMarkdown).toBe(n.summaryMarkdown);
    expect(toRecord(read, FOLDERS).summary).toBe(n.summaryMarkdown);
  });

  it("a foreign summary that differs from its plain summary's Markdown is shown as it came", () => {
    const record = { ...toRecord(note(), FOLDERS), summary: "**Chốt lịch** vào thứ Hai" };
    expect(fromRecord(record).note.summaryMarkdown).toBe("**Chốt lịch** vào thứ Hai");
  });
});

describe("line times", () => {
  it.each([
    ["timestamp equal to the start", segment("a", 5), undefined],
    ["timestamp of another clock", segment("a", 5, { timestamp: "2025-03-05T02:00:07.250Z" }), "2025-03-05T02:00:07.250Z"],
  ])("%s", (_name, seg, written) => {
    const record = toRecord(note({ transcriptSegments: [seg] }), FOLDERS);
    const [line] = record.lines as NoteRecord[];
    expect(line.start).toBe(5);
    expect(line.timestamp).toBe(written);
    expect(fromRecord(record).note.transcriptSegments?.[0]).toEqual(seg);
  });

  it("offsets count from the first segment when createdAt is not a date", () => {
    const record = toRecord(note({ createdAt: "không rõ", transcriptSegments: [segment("a", 5), segment("b", 12)] }), FOLDERS);
    expect((record.lines as NoteRecord[]).map((l) => l.start)).toEqual([0, 7]);
  });
});

describe("translations", () => {
  const lines = [segment("a", 5), segment("b", 12), segment("c", 20)];
  it.each([
    ["one paragraph per line, the same texts", [{ entryIds: ["a"], text: "Hello" }, { entryIds: ["c"], text: "Bye" }], undefined],
    ["a paragraph over two lines", [{ entryIds: ["a", "b"], text: "Hello there" }], [{ entryIds: ["a", "b"], text: "Hello there" }]],
  ])("%s", (_name, translations, inExtras) => {
    const n = note({ transcriptSegments: lines, transcript: "câu a\ncâu b\ncâu c", translations });
    const record = toRecord(n, FOLDERS);
    expect((record.extras as { desktop: NoteRecord }).desktop.translations).toEqual(inExtras);
    expect((record.lines as NoteRecord[]).map((l) => l.translation)).toEqual(
      translations.length === 2 ? ["Hello", undefined, "Bye"] : ["Hello there", undefined, undefined],
    );
    expect(fromRecord(record).note.translations).toEqual(translations);
  });
});

describe("chat screenshots", () => {
  const local = note({
    chatMessages: [
      { id: "c1", role: "user", content: "Xem ảnh này", createdAt: "2025-03-05T03:10:00.000Z", images: ["data:image/png;base64,AAA", "data:image/png;base64,BBB"] },
      { id: "c2", role: "assistant", content: "Đây là bảng giá", createdAt: "2025-03-05T03:10:05.000Z", evidenceIds: ["a"], incomplete: true },
    ],
  });

  it("travel as a count, ride in the carry elsewhere, and come back here", () => {
    const record = toRecord(local, FOLDERS);
    expect(record.chat).toEqual([
      { id: "c1", role: "user", text: "Xem ảnh này", createdAt: "2025-03-05T03:10:00.000Z", photos: 2 },
      { id: "c2", role: "assistant", text: "Đây là bảng giá", createdAt: "2025-03-05T03:10:05.000Z", evidence: ["a"], incomplete: true },
    ]);
    const elsewhere = fromRecord(record).note;
    expect(elsewhere.chatMessages?.[0].images).toBeUndefined();
    expect(elsewhere.syncCarry).toEqual({ chat: { c1: { photos: 2 } } });
    expect((toRecord(elsewhere, FOLDERS).chat as NoteRecord[])[0].photos).toBe(2);

    const back = keepImages(elsewhere, local);
    expect(back.chatMessages?.[0].images).toEqual(local.chatMessages?.[0].images);
    expect(back.chatMessages?.[1]).toBe(elsewhere.chatMessages?.[1]);
  });

  it.each([
    ["no previous version", undefined],
    ["a previous version without images", note({ chatMessages: [{ id: "c1", role: "user", content: "?", createdAt: "" }] })],
  ])("%s: the note is returned as it is", (_name, previous) => {
    const received = fromRecord(toRecord(local, FOLDERS)).note;
    expect(keepImages(received, previous)).toBe(received);
  });
});

describe("canonicalJson", () => {
  it.each([
    ["members sorted, undefined left out", { b: 1, a: [true, null], c: undefined }, '{"a":[true,null],"b":1}'],
    ["keys by UTF-16 code units", { b: 1, B: 2, é: 3, "10": 4, "9": 5, "\uffff": 6, "😀": 7 }, '{"10":4,"9":5,"B":2,"b":1,"é":3,"😀":7,"\uffff":6}'],
    ["nested, no spaces", { z: { y: [1, { x: "" }] }, a: {} }, '{"a":{},"z":{"y":[1,{"x":""}]}}'],
    ["undefined in a list", [undefined, 1], "[null,1]"],
    ["quote, backslash, slash, non-ASCII", 'a"b\\c/dé😀', '"a\\"b\\\\c/dé😀"'],
    ["short escapes", "\b\f\n\r\t", '"\\b\\f\\n\\r\\t"'],
    ["other controls in lower-case hex", "\u0001\u001f\u007f", '"\\u0001\\u001f\u007f"'],
    ["unpaired surrogates", "\ud800x\udc00", '"\\ud800x\\udc00"'],
    ["shortest round-trip numbers", [0.1 + 0.2, 1e21, 1e-7, -0, 5, 2 ** 70, 1 / 3], "[0.30000000000000004,1e+21,1e-7,0,5,1.1805916207174113e+21,0.3333333333333333]"],
    ["non-finite numbers", [NaN, Infinity], "[null,null]"],
    ["literals", [true, false, null], "[true,false,null]"],
  ])("%s", (_name, value, expected) => {
    expect(canonicalJson(value)).toBe(expected);
  });
});

// The fingerprint computed another way: BigInt arithmetic over the code units of a canonical text
// written out by hand.
function referenceFingerprint(canonicalText: string): string {
  const M = 1n << 32n;
  const mul = (x: bigint, y: bigint) => (x * y) % M;
  let h1 = 0xdeadbeefn;
  let h2 = 0x41c6ce57n;
  for (const unit of canonicalText.split("")) {
    const c = BigInt(unit.charCodeAt(0));
    h1 = mul(h1 ^ c, 0x9e3779b1n);
    h2 = mul(h2 ^ c, 0x5f356495n);
  }
  h1 = mul(h1 ^ (h1 >> 16n), 0x85ebca6bn) ^ mul(h2 ^ (h2 >> 13n), 0xc2b2ae35n);
  h2 = mul(h2 ^ (h2 >> 16n), 0x85ebca6bn) ^ mul(h1 ^ (h1 >> 13n), 0xc2b2ae35n);
  return `${h2.toString(16).padStart(8, "0")}${h1.toString(16).padStart(8, "0")}:${canonicalText.length}`;
}

describe("fingerprint", () => {
  it.each([
    ["empty object", {}, "{}"],
    ["non-ASCII and astral text", { tên: "Hội 😀 họp" }, '{"tên":"Hội 😀 họp"}'],
    ["escapes and a lone surrogate", { z: ['"\\\n\u0002', "\ud83d"], a: 1.5 }, '{"a":1.5,"z":["\\"\\\\\\n\\u0002","\\ud83d"]}'],
  ])("%s", (_name, value, canonicalText) => {
    expect(canonicalJson(value)).toBe(canonicalText);
    expect(fingerprint(value)).toBe(referenceFingerprint(canonicalText));
  });

  it("of an empty object is the documented value", () => {
    expect(fingerprint({})).toBe("f6bbc27f5a56d1e7:2");
    expect(referenceFingerprint("{}")).toBe("f6bbc27f5a56d1e7:2");
  });

  it("of a whole note record matches its canonical text, and changes with one character", () => {
    const record = toRecord(note({ chatMessages: [{ id: "c", role: "user", content: "Tab\there 😀", createdAt: CREATED }] }), FOLDERS);
    expect(fingerprint(record)).toBe(referenceFingerprint(canonicalJson(record)));
    expect(fingerprint({ ...record, title: "Họp dự án." })).not.toBe(fingerprint(record));
  });
});

describe("mergeRecords without a base", () => {
  const at = (minute: number) => `2025-03-05T03:${String(minute).padStart(2, "0")}:00.000Z`;
  const rec = (over: NoteRecord): NoteRecord => ({ format: RECORD_FORMAT, id: "n", title: "", createdAt: CREATED, editedAt: at(0), lines: [], chat: [], ...over });

  it("on equal times the first wins, and a line of both (any case of id) appears once in its version", () => {
    const a = rec({ title: "A", lines: [{ id: "L1", start: 10, text: "của A" }], chat: [{ id: "m2", createdAt: at(2) }] });
    const b = rec({ title: "B", lines: [{ id: "l1", start: 10, text: "của B" }, { id: "L2", start: 2, text: "hai" }, { start: 1, text: "không id" }], chat: [{ id: "m1", createdAt: at(1) }] });
    const merged = mergeRecords(a, b);
    expect(merged.title).toBe("A");
    expect(merged.lines).toEqual([{ id: "L2", start: 2, text: "hai" }, { id: "L1", start: 10, text: "của A" }]);
    expect((merged.chat as NoteRecord[]).map((m) => m.id)).toEqual(["m1", "m2"]);
    expect(merged.documents).toBeUndefined();
    expect(mergeRecords(b, a).title).toBe("B");
  });

  it.each([
    ["a later editedAt wins", rec({ title: "cũ", editedAt: at(1) }), rec({ title: "mới", editedAt: at(2) }), "mới"],
    ["createdAt stands in for a missing editedAt", rec({ title: "cũ", editedAt: undefined, createdAt: at(5) }), rec({ title: "mới", editedAt: at(6) }), "mới"],
    ["an unreadable time counts as 0", rec({ title: "hỏng", editedAt: "hôm qua" }), rec({ title: "mới", editedAt: at(1) }), "mới"],
  ])("%s", (_name, a, b, title) => {
    expect(mergeRecords(a, b).title).toBe(title);
  });

  it("sorts start 2 before 10 (padded numbers), texts by code units, other keys first", () => {
    const a = rec({ lines: [{ id: "x10", start: 10 }, { id: "x2", start: 2 }, { id: "xs", start: "1" }, { id: "xn", start: null }] });
    expect((mergeRecords(a, rec({})).lines as NoteRecord[]).map((l) => l.id)).toEqual(["xn", "x2", "x10", "xs"]);
  });

  it("unites documents by id and overlays the loser's extras with the winner's whole desktop extras", () => {
    const a = rec({ editedAt: at(5), documents: [{ id: "d1", createdAt: at(3), markdown: "A" }], extras: { desktop: { plainSummary: "A" } } });
    const b = rec({ editedAt: at(1), documents: [{ id: "D1", createdAt: at(3), markdown: "B" }, { id: "d0", createdAt: at(0) }], extras: { desktop: { digest: {} }, ios: { pinned: true } } });
    const merged = mergeRecords(a, b);
    expect(merged.documents).toEqual([{ id: "d0", createdAt: at(0) }, { id: "d1", createdAt: at(3), markdown: "A" }]);
    expect(merged.extras).toEqual({ ios: { pinned: true }, desktop: { plainSummary: "A" } });
  });
});

describe("mergeRecords with the base both sides started from", () => {
  const document = { id: "d1", kind: "minutes", markdown: "Biên bản v1", createdAt: "2025-03-05T03:00:30.000Z" };
  const start = note({ documents: [document], updatedAt: "2025-03-05T03:00:00.000Z" });
  const base = memberHashes(toRecord(start, FOLDERS));
  const edited = (minute: number, over: Partial<Note>) => toRecord({ ...start, ...over, updatedAt: `2025-03-05T03:${minute}:00.000Z` }, FOLDERS);
  const question = { id: "q1", role: "user" as const, content: "Ai chốt lịch?", createdAt: "2025-03-05T03:20:00.000Z" };

  const here = {
    renamed: edited(10, { title: "Họp dự án Sao Mai", titleEdited: true }),
    summary: edited(10, { summary: "TÓM TẮT\n• Chốt lịch thứ Hai" }),
    document: edited(10, { documents: [{ ...document, markdown: "Biên bản v2" }] }),
  };
  const there = {
    asked: edited(20, { chatMessages: [question] }),
    summary: edited(20, { summary: "TÓM TẮT\n• Chốt lịch thứ Ba" }),
    renamed: edited(20, { title: "Họp dự án (đã sửa)", titleEdited: true }),
  };

  it.each([
    ["title renamed here, chat added there", here.renamed, there.asked, base, { title: "Họp dự án Sao Mai", chat: ["q1"], summary: "TÓM TẮT\n• Chốt lịch", markdown: "Biên bản v1" }],
    ["both edit the summary: the later edit", here.summary, there.summary, base, { title: "Họp dự án", chat: [], summary: "TÓM TẮT\n• Chốt lịch thứ Ba", markdown: "Biên bản v1" }],
    ["a document edited on the losing side only", here.document, there.renamed, base, { title: "Họp dự án (đã sửa)", chat: [], summary: "TÓM TẮT\n• Chốt lịch", markdown: "Biên bản v2" }],
    ["the summary edited on the losing side only", here.summary, there.renamed, base, { title: "Họp dự án (đã sửa)", chat: [], summary: "TÓM TẮT\n• Chốt lịch thứ Hai", markdown: "Biên bản v1" }],
    ["no base: the later note wins its members", here.renamed, there.asked, undefined, { title: "Họp dự án", chat: ["q1"], summary: "TÓM TẮT\n• Chốt lịch", markdown: "Biên bản v1" }],
    ["no base: the winner's document", here.document, there.renamed, undefined, { title: "Họp dự án (đã sửa)", chat: [], summary: "TÓM TẮT\n• Chốt lịch", markdown: "Biên bản v1" }],
  ])("%s", (_name, a, b, hashes, expected) => {
    for (const [first, second] of [[a, b], [b, a]]) {
      const { note: merged } = fromRecord(mergeRecords(first, second, hashes));
      expect({
        title: merged.title,
        chat: (merged.chatMessages ?? []).map((m) => m.id),
        summary: merged.summary,
        markdown: merged.documents?.[0].markdown,
      }).toEqual(expected);
      expect(merged.updatedAt).toBe("2025-03-05T03:20:00.000Z");
    }
  });

  it("a member one side removed stays removed", () => {
    const withDigest = { ...start, digest: { parts: ["p"] } };
    const hashes = memberHashes(toRecord(withDigest, FOLDERS));
    const dropped = toRecord({ ...withDigest, digest: undefined, updatedAt: "2025-03-05T03:05:00.000Z" }, FOLDERS);
    const later = toRecord({ ...withDigest, title: "Khác", updatedAt: "2025-03-05T03:09:00.000Z" }, FOLDERS);
    const merged = fromRecord(mergeRecords(dropped, later, hashes)).note;
    expect(merged.digest).toBeUndefined();
    expect(merged.title).toBe("Khác");
  });
});

describe("share snapshot", () => {
  const shared = note({
    structuredSummary: { ...emptyStructuredSummary(), tldr: "Chốt lịch" },
    transcript: "câu a\ncâu b\n(ghi thêm)",
    translations: [{ entryIds: ["a", "b"], text: "Hello" }],
    digest: { parts: ["p1"] },
    documents: [{ id: "d1", kind: "minutes", markdown: "Biên bản", createdAt: CREATED }],
    chatMessages: [{ id: "c1", role: "user", content: "?", createdAt: CREATED }],
    syncCarry: { note: { origin: "ios", pinnedAt: "x", extras: { ios: { pinned: true } } }, lines: { a: { mood: "vui" } }, chat: { c1: { photos: 1 } } },
  });
  const always = ["structuredSummary", "plainSummary"];
  const transcriptExtras = ["digest", "transcript", "translations"];

  it.each<[string, SharePart[], { lines: number; chat: number; documents: boolean; desktop: string[] }]>([
    ["summary only", ["summary"], { lines: 0, chat: 0, documents: false, desktop: always }],
    ["summary and documents (the first choice)", ["summary", "documents"], { lines: 0, chat: 0, documents: true, desktop: always }],
    ["transcript", ["summary", "transcript"], { lines: 2, chat: 0, documents: false, desktop: [...always, ...transcriptExtras] }],
    ["chat", ["summary", "chat"], { lines: 0, chat: 1, documents: false, desktop: always }],
    ["everything, in another order", ["chat", "transcript", "documents", "summary"], { lines: 2, chat: 1, documents: true, desktop: [...always, ...transcriptExtras] }],
  ])("%s", (_name, parts, expected) => {
    const snapshot = shareSnapshot(shared, FOLDERS, parts);
    expect(Object.keys(snapshot).sort()).toEqual(
      ["chat", "createdAt", "duration", "editedAt", "extras", "folder", "format", "id", "kind", "lines", "origin", "summary", "title", "titleAuto", ...(expected.documents ? ["documents"] : [])].sort(),
    );
    expect(snapshot).toMatchObject({ folder: null, origin: "desktop", summary: toRecord(shared, FOLDERS).summary });
    expect((snapshot.lines as NoteRecord[]).length).toBe(expected.lines);
    expect((snapshot.chat as NoteRecord[]).length).toBe(expected.chat);
    expect(Object.keys((snapshot.extras as { desktop: NoteRecord }).desktop).sort()).toEqual([...expected.desktop].sort());
    // Nothing another client left on the note goes into a link.
    expect(canonicalJson(snapshot)).not.toMatch(/pinned|mood|photos/);

    const { note: opened, folder } = fromRecord(snapshot);
    expect(folder).toBeNull();
    expect(opened.summary).toBe(shared.summary);
    expect(opened.transcriptSegments?.length ?? 0).toBe(expected.lines);
    expect(opened.transcript).toBe(parts.includes("transcript") ? shared.transcript : "");
  });

  it("a note without lines shares its transcript text only with the transcript", () => {
    const written = note({ transcriptSegments: undefined, transcript: "Ghi chép tay" });
    expect(shareSnapshot(written, FOLDERS, ["summary"]).transcriptText).toBeUndefined();
    expect(shareSnapshot(written, FOLDERS, ["summary", "transcript"]).transcriptText).toBe("Ghi chép tay");
  });
});
