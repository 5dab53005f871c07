import { describe, expect, it } from "vitest";
import type { MeetingSummary, Note } from "../lib/note-record";
import { demoNote, emptyStructuredSummary } from "./note-model";
import {
  type LiveEntry,
  type TranslationBlock,
  dayKey,
  dayLabel,
  displayTitle,
  emptyNote,
  evidenceTarget,
  hasEvidenceLinks,
  interpreterNote,
  isShortNote,
  matchesSearch,
  meetingNote,
  noteKind,
  parseEvidenceTarget,
  plainToMarkdown,
  restoredDraft,
  segmentTimes,
  stripEvidenceLinks,
  structuredToMarkdown,
  structuredToPlainText,
  summaryAsMarkdown,
  summaryAsPlainText,
  transcriptText,
  inScope,
} from "./text-forms";

// Local wall-clock times, so the expected "vi-VN" hour:minute labels hold in any time zone.
const at = (h: number, m: number) => new Date(2025, 2, 5, h, m).toISOString();

const note = (over: Partial<Note> = {}): Note => ({
  id: "n",
  title: "",
  createdAt: at(9, 0),
  updatedAt: at(9, 0),
  duration: 0,
  groupID: null,
  summary: "",
  transcript: "",
  ...over,
});

const summary = (over: Partial<MeetingSummary>): MeetingSummary => ({ ...emptyStructuredSummary(), ...over });

const segment = (id: string, time: string) => ({
  id,
  timestamp: time,
  startedAt: 0,
  audioSource: "microphone",
  rawText: "",
  cleanText: "",
});

describe("structured summary as Markdown", () => {
  const times = segmentTimes([segment("a", at(9, 5)), segment("y", "not a date")]);
  it.each([
    [
      "action item with a blank owner and evidence",
      summary({ actionItems: [{ id: "1", owner: " ", task: "Gửi báo cáo", deadline: null, evidenceIds: ["a"] }] }),
      "## Việc cần làm\n\n- [ ] Gửi báo cáo [09:05](#t=a)",
    ],
    [
      "unknown first segment, more ids",
      summary({ keyPoints: [{ id: "k", text: " Ý   một ", evidenceIds: ["x", "y", "z"] }] }),
      "## Ý chính\n\n- Ý một [nguồn +2](#t=x,y,z)",
    ],
    [
      "segment whose time is not a date",
      summary({ decisions: [{ id: "d", text: "Chốt", evidenceIds: ["y"] }] }),
      "## Quyết định\n\n- Chốt [nguồn](#t=y)",
    ],
    [
      "sections in order, blank items left out",
      summary({
        tldr: "  Ngắn gọn  ",
        openQuestions: [{ id: "q", text: "Khi nào?", evidenceIds: [] }],
        unresolvedTopics: [
          { id: "u", text: "", topic: "Ngân sách", options: ["A", " B "], status: "x", evidenceIds: ["a"] },
          { id: "v", text: "", topic: "  ", options: [], status: "x", evidenceIds: ["a"] },
        ],
        deferred: [{ id: "f", text: "Tuyển dụng", target: "quý sau", evidenceIds: [] }],
        keyPoints: [{ id: "k", text: "  ", evidenceIds: [] }],
      }),
      "## Tóm tắt nhanh\n\nNgắn gọn\n\n## Vấn đề chưa chốt\n\n- **Ngân sách** · Lựa chọn: A, B [09:05](#t=a)" +
        "\n\n## Câu hỏi mở\n\n- Khi nào?\n\n## Tạm hoãn\n\n- Tuyển dụng → quý sau",
    ],
    ["empty summary", emptyStructuredSummary(), ""],
  ])("%s", (_name, input, want) => {
    expect(structuredToMarkdown(input, times)).toBe(want);
  });
});

describe("structured summary as plain text", () => {
  it("writes every section with its items untrimmed and the status in Vietnamese", () => {
    const s = summary({
      tldr: " Tóm lại ",
      keyPoints: [{ id: "k", text: "Một", evidenceIds: [] }, { id: "k2", text: "", evidenceIds: [] }],
      unresolvedTopics: [
        { id: "u", text: "", topic: "Giá", options: ["A", "B"], status: "No final decision", evidenceIds: [] },
      ],
      actionItems: [{ id: "a", owner: "Lan", task: "Gửi", deadline: null, evidenceIds: [] }],
      deferred: [{ id: "d", text: "Việc", target: "tuần sau", evidenceIds: [] }],
    });
    expect(structuredToPlainText(s)).toBe(
      "TÓM TẮT NHANH\nTóm lại\n\nÝ CHÍNH\n• Một\n• \n\nVẤN ĐỀ CHƯA CHỐT\n• Giá · Lựa chọn: A, B · Chưa có quyết định cuối cùng" +
        "\n\nVIỆC CẦN LÀM\n• Lan → Gửi\n\nNỘI DUNG TẠM HOÃN\n• Việc → tuần sau",
    );
  });
});

describe("plain text summary as Markdown", () => {
  it.each([
    ["TÓM TẮT:\n• Ý một\nĐOẠN 2\nChữ", "## Tóm tắt\n\n- Ý một\n\n### ĐOẠN 2\n\nChữ"],
    ["quyết định tạm thời\r\n  · Chờ\n\n\n\nVIỆC CẦN LÀM\n\n\n• Gửi", "## Quyết định dự kiến\n\n  - Chờ\n\n## Việc cần làm\n\n- Gửi"],
    ["Đoạn 12 mở đầu\nTÓM TẮT NHANH\nCÂU HỎI MỞ", "### Đoạn 12 mở đầu\n\n## Tóm tắt nhanh\n\n## Câu hỏi mở"],
    ["Không phải tiêu đề: TÓM TẮT\nĐOẠNX", "Không phải tiêu đề: TÓM TẮT\nĐOẠNX"],
  ])("%j", (input, want) => {
    expect(plainToMarkdown(input)).toBe(want);
  });
});

describe("summary of a note", () => {
  const structured = summary({ decisions: [{ id: "d", text: "Chốt", evidenceIds: ["a"] }] });
  const segments = [segment("a", at(9, 5))];
  it.each([
    ["edited Markdown wins", note({ summaryMarkdown: "Sửa [09:05](#t=a) tay", structuredSummary: structured }), "Sửa [09:05](#t=a) tay", "Sửa tay"],
    ["structured summary", note({ structuredSummary: structured, transcriptSegments: segments, summary: "x" }), "## Quyết định\n\n- Chốt [09:05](#t=a)", "QUYẾT ĐỊNH\n• Chốt"],
    ["plain summary", note({ summary: " Ý CHÍNH\n• Một " }), "## Ý chính\n\n- Một", "Ý CHÍNH\n• Một"],
  ])("%s", (_name, n, markdown, plain) => {
    expect(summaryAsMarkdown(n)).toBe(markdown);
    expect(summaryAsPlainText(n)).toBe(plain);
  });
});

describe("evidence links", () => {
  it("round-trips ids that need encoding", () => {
    const ids = ["a,b", "c d", "ý"];
    expect(evidenceTarget(ids)).toBe("#t=a%2Cb,c%20d,%C3%BD");
    expect(parseEvidenceTarget(evidenceTarget(ids))).toEqual(ids);
    expect(parseEvidenceTarget("#t=a,,b,")).toEqual(["a", "b"]);
    expect(parseEvidenceTarget("#x=a")).toBeUndefined();
  });
  it("finds and strips links with the space before them", () => {
    const md = "- Một [09:05](#t=a)\n- Hai  [nguồn +1](#t=b,c) tiếp\n[nhãn](https://x)";
    expect(hasEvidenceLinks(md)).toBe(true);
    expect(stripEvidenceLinks(md)).toBe("- Một\n- Hai tiếp\n[nhãn](https://x)");
    expect(hasEvidenceLinks(stripEvidenceLinks(md))).toBe(false);
  });
});

describe("kind and title", () => {
  const fileSegment = { ...segment("s", at(9, 0)), audioSource: "file" };
  it.each([
    [note({ source: "link", transcript: "x" }), "link"],
    [note({ transcript: "Nguồn: https://youtu.be/x\n..." }), "link"],
    [note({ transcriptSegments: [fileSegment] }), "file"],
    [note({ title: "Phiên dịch · 5/3/25" }), "translate"],
    [note({ transcript: "  xin chào " }), "meeting"],
    [note({ transcriptSegments: [segment("s", at(9, 0))] }), "meeting"],
    [demoNote(Date.now()), "meeting"],
    [note({ transcript: "   " }), "manual"],
  ])("kind of %#", (n, kind) => {
    expect(noteKind(n)).toBe(kind);
  });

  it.each([
    ["  ", {}, "Chưa có tiêu đề"],
    ["Cuộc họp · 05/03/2025, 09:00", {}, "Cuộc họp chưa đặt tên"],
    ["Cuộc họp · 09:00 5/3/25", {}, "Cuộc họp chưa đặt tên"],
    ["Phiên dịch · 09:00 5/3/25", {}, "Phiên dịch chưa đặt tên"],
    ["Cuộc họp · quý 4", {}, "Cuộc họp · quý 4"],
    ["3F2B8C1E-1234-4ABC-8DEF-0123456789AB.m4a", {}, "File ghi âm"],
    ["3f2b8c1e-1234-4abc-8def-0123456789ab", { source: "link" as const }, "Video từ link"],
    ["3f2b8c1e-1234-4abc-8def-0123456789ab-extra", {}, "3f2b8c1e-1234-4abc-8def-0123456789ab-extra"],
    [" Họp nhóm ", {}, "Họp nhóm"],
  ])("title %j", (title, over, want) => {
    expect(displayTitle(note({ title, ...over }))).toBe(want);
  });
});

describe("days", () => {
  const now = new Date(2025, 2, 5, 15, 0);
  it.each([
    [dayKey(now), "Hôm nay"],
    ["2025-03-04", "Hôm qua"],
    ["2025-03-01", "Thứ Bảy, 1/3"],
    ["2024-12-31", "Thứ Ba, 31/12/2024"],
    ["bad", "bad"],
  ])("label of %s", (key, want) => {
    expect(dayLabel(key, now)).toBe(want);
  });
  it("keys local days and refuses invalid dates", () => {
    expect(dayKey(new Date(2025, 0, 9, 23, 59))).toBe("2025-01-09");
    expect(dayKey("not a date")).toBe("");
  });
});

describe("notes list filters", () => {
  const folders = [{ id: "f1", name: "Nhóm" }];
  it.each([
    ["all", note({ groupID: "f1" }), true],
    ["inbox", note(), true],
    ["inbox", note({ groupID: "gone" }), true],
    ["inbox", note({ groupID: "f1" }), false],
    ["inbox", demoNote(Date.now()), false],
    ["f1", note({ groupID: "f1" }), true],
    ["f1", note(), false],
  ])("scope %s %#", (scope, n, want) => {
    expect(inScope(n, scope, folders)).toBe(want);
  });

  it.each([
    ["quyet dinh", note({ summary: "Quyết định cuối" }), true],
    ["ĐỒNG Ý", note({ transcript: "mọi người dong y" }), true],
    ["  ", note(), true],
    ["tai lieu ke hoach", note({ title: "Tài liệu", documents: [{ id: "d", kind: "k", markdown: "Kế hoạch", createdAt: "" }] }), true],
    ["tldr", note({ structuredSummary: summary({ tldr: "có tldr" }) }), true],
    ["tldr", note({ summaryMarkdown: "", structuredSummary: summary({ tldr: "có tldr" }) }), false],
    ["hop khac", note({ title: "Họp" }), false],
  ])("search %j %#", (query, n, want) => {
    expect(matchesSearch(n, query)).toBe(want);
  });

  const long = "x".repeat(300);
  it.each([
    ["manual, 19 characters", note({ source: "manual", summary: "a".repeat(19) }), true],
    ["manual, 20 characters", note({ source: "manual", summary: "ă".repeat(20) }), false],
    ["meeting of 90 s", note({ source: "meeting", duration: 90, transcript: long }), true],
    ["meeting of 200 s, short text", note({ source: "meeting", duration: 200, transcript: "ngắn" }), true],
    ["meeting of 200 s, long text", note({ source: "meeting", duration: 200, transcript: long }), false],
    ["title edited", note({ source: "manual", titleEdited: true }), false],
    ["in a folder", note({ source: "manual", groupID: "f1" }), false],
    ["being saved", note({ source: "manual", saving: true }), false],
    ["with chat", note({ source: "manual", chatMessages: [{ id: "c", role: "user", content: "?", createdAt: "" }] }), false],
    ["demo", demoNote(Date.now()), false],
  ])("short: %s", (_name, n, want) => {
    expect(isShortNote(n)).toBe(want);
  });
});

describe("notes made by the recording controller", () => {
  const entry = (id: string, h: number, m: number, text: string, over: Partial<LiveEntry> = {}): LiveEntry => ({
    id,
    timestamp: at(h, m),
    sourceText: text,
    audioSource: "microphone",
    startedAt: new Date(at(h, m)).getTime() / 1000,
    endedAt: new Date(at(h, m)).getTime() / 1000 + 4,
    ...over,
  });
  const ms = (h: number, m: number) => new Date(at(h, m)).getTime();

  it("puts a pause between the lines around it and leaves it out of the duration", () => {
    const entries = [entry("e1", 9, 9, "Trước"), entry("e2", 9, 13, "Sau", { audioSource: "system", speaker: "Lan" })];
    const n = meetingNote({
      id: "m",
      title: "Họp",
      folderId: null,
      startMs: ms(9, 0),
      endMs: ms(9, 20),
      summary: emptyStructuredSummary(),
      entries,
      blocks: [],
      pauses: [{ startMs: ms(9, 10), endMs: ms(9, 12) }, { startMs: ms(9, 18), endMs: ms(9, 17) }],
    });
    expect(n.transcript).toBe("09:09 · Microphone: Trước\n— Tạm dừng 09:10 → 09:12 —\n09:13 · System audio · Lan: Sau");
    expect(n.duration).toBe(18 * 60);
    expect(n.summary).toBe("Chưa có tóm tắt · vui lòng kiểm tra kết nối.");
    expect(n.source).toBe("meeting");
    expect(n.transcriptSegments?.map((s) => [s.id, s.rawText, s.cleanText])).toEqual([
      ["e1", "Trước", "Trước"],
      ["e2", "Sau", "Sau"],
    ]);
    expect(n).not.toHaveProperty("chatMessages");
  });

  it("keeps line translations and the paragraphs that no line translation covers", () => {
    const entries = [entry("e1", 9, 0, "Hello"), entry("e2", 9, 1, "World"), entry("e3", 9, 2, "Again")];
    const blocks: TranslationBlock[] = [
      { id: "l1", entryIds: ["e1"], sourceText: "Hello", translatedText: "Xin chào", pending: false, kind: "live" },
      { id: "l2", entryIds: ["e2"], sourceText: "World", translatedText: "", pending: true, kind: "live" },
      { id: "p1", entryIds: ["e1", "e2"], sourceText: "", translatedText: "Đoạn bị che", pending: false, kind: "paragraph" },
      { id: "p2", entryIds: ["e2", "e3"], sourceText: "", translatedText: "Thế giới. Lần nữa.", pending: false, kind: "paragraph" },
    ];
    const n = meetingNote({
      id: "m", title: "Họp", folderId: "f", startMs: ms(9, 0), endMs: ms(9, 5),
      summary: emptyStructuredSummary(), entries, blocks,
      chatMessages: [{ id: "c", role: "user", content: "?", createdAt: "" }],
    });
    expect(n.translations).toEqual([
      { entryIds: ["e1"], text: "Xin chào" },
      { entryIds: ["e2", "e3"], text: "Thế giới. Lần nữa." },
    ]);
    expect(n.transcript.endsWith("\n\nBẢN DỊCH TIẾNG VIỆT THEO ĐOẠN\nĐOẠN 1\nXin chào\n\nĐOẠN 2\nThế giới. Lần nữa.")).toBe(true);
    expect(n.chatMessages).toHaveLength(1);
    expect(n.groupID).toBe("f");
  });

  it("makes an interpreting note only from entries, with a failed paragraph's line translations", () => {
    expect(interpreterNote("i", 0, 1000, [], [])).toBeUndefined();
    const entries = [entry("e1", 9, 0, "Hello"), entry("e2", 9, 1, "World")];
    const blocks: TranslationBlock[] = [
      { id: "l1", entryIds: ["e1"], sourceText: "", translatedText: "Xin chào", pending: false, kind: "live" },
      { id: "p", entryIds: ["e1", "e2"], sourceText: "", translatedText: "", pending: false, kind: "paragraph", failed: true },
      { id: "other", entryIds: ["zz"], sourceText: "", translatedText: "Không liên quan", pending: false, kind: "paragraph" },
    ];
    const n = interpreterNote("i", ms(9, 0), ms(9, 3), entries, blocks)!;
    expect(n.summary).toBe("ĐOẠN 1\nXin chào");
    expect(n.duration).toBe(180);
    expect(n.title.startsWith("Phiên dịch · ")).toBe(true);
    expect(displayTitle(n)).toBe("Phiên dịch chưa đặt tên");
    expect(n.groupID).toBeNull();
    expect(n.transcript).toBe(transcriptText(entries) + "\n\nBẢN DỊCH TIẾNG VIỆT THEO ĐOẠN\nĐOẠN 1\nXin chào");
  });

  it("restores a draft once", () => {
    const now = new Date(2025, 2, 6);
    const once = restoredDraft(note({ title: "Họp", saving: true }), now);
    expect(once.title).toBe("Họp (khôi phục)");
    expect(once).not.toHaveProperty("saving");
    expect(once.updatedAt).toBe(now.toISOString());
    expect(restoredDraft(once, now).title).toBe("Họp (khôi phục)");
  });

  it("makes an empty written note in a folder", () => {
    const n = emptyNote("f1");
    expect(n).toMatchObject({ title: "Ghi chú mới", duration: 0, summary: "", transcript: "", groupID: "f1", source: "manual" });
    expect(n.id).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(n.createdAt).toBe(n.updatedAt);
  });
});
