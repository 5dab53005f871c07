import { describe, expect, it } from "vitest";
import type { MeetingSummary, Note } from "../../lib/note-record";
import { exportFileName, inlineRuns, reportHtml, reportMarkdown } from "./forms";
import {
  documentReport,
  markdownToSections,
  noteReport,
  plainToSections,
  structuredToSections,
  transcriptLines,
  type Report,
} from "./report";

const note = (over: Partial<Note> = {}): Note => ({
  id: "n1",
  title: "Họp sản phẩm",
  createdAt: "2025-03-04T02:05:00.000Z",
  updatedAt: "2025-03-04T03:00:00.000Z",
  duration: 0,
  groupID: null,
  summary: "",
  transcript: "",
  ...over,
});

describe("Markdown to sections", () => {
  it.each([
    {
      name: "a leading level-1 heading is the document's own title",
      md: "# Biên bản\n\n## Ý chính\n\n- Một\n- Hai",
      sections: [{ title: "Ý chính", blocks: [{ kind: "bullets", items: ["Một", "Hai"] }] }],
    },
    {
      name: "a later level-1 heading opens a section; bold marks leave titles",
      md: "Mở đầu\n\n# **Phần A**\nNội dung",
      sections: [
        { title: "", blocks: [{ kind: "paragraph", text: "Mở đầu" }] },
        { title: "Phần A", blocks: [{ kind: "paragraph", text: "Nội dung" }] },
      ],
    },
    {
      name: "separator rows are skipped, short rows padded, long rows cut, escaped bars kept",
      md: "## Bảng\n| Việc | Ai | Hạn |\n|:---|---:|:-:|\n| A \\| B | Hà |\n| C | Minh | T2 | thừa |",
      sections: [
        {
          title: "Bảng",
          blocks: [{ kind: "table", header: ["Việc", "Ai", "Hạn"], rows: [["A | B", "Hà", ""], ["C", "Minh", "T2"]] }],
        },
      ],
    },
    {
      name: "quote lines join while they follow each other, rules and blank lines are skipped",
      md: "> một\n> hai\n\n---\n> ba\nchữ\n> bốn",
      sections: [
        {
          title: "",
          blocks: [
            { kind: "quote", text: "một hai ba" },
            { kind: "paragraph", text: "chữ" },
            { kind: "quote", text: "bốn" },
          ],
        },
      ],
    },
    {
      name: "list kinds, tasks and numbered items",
      md: "- [ ] gửi mail\n* [x] xong\n+ ba\n• bốn\n1. một\n2) hai\n- lại",
      sections: [
        {
          title: "",
          blocks: [
            { kind: "bullets", items: ["☐ gửi mail", "☑ xong", "ba", "bốn"] },
            { kind: "numbered", items: ["một", "hai"] },
            { kind: "bullets", items: ["lại"] },
          ],
        },
      ],
    },
    {
      name: "empty headed sections are kept, an empty untitled start is not",
      md: "## Trống\n## Có\nx",
      sections: [
        { title: "Trống", blocks: [] },
        { title: "Có", blocks: [{ kind: "paragraph", text: "x" }] },
      ],
    },
  ])("$name", ({ md, sections }) => {
    expect(markdownToSections(md)).toEqual(sections);
  });
});

describe("plain text to sections", () => {
  it.each([
    {
      plain: "QUYẾT ĐỊNH:\n• Gia hạn khảo sát\n- Giữ phạm vi",
      sections: [{ title: "Quyết định", blocks: [{ kind: "bullets", items: ["Gia hạn khảo sát", "Giữ phạm vi"] }] }],
    },
    {
      plain: "Mở đầu **đậm**\n## việc tiếp THEO\n* một\nQ3 2025\n123",
      sections: [
        { title: "", blocks: [{ kind: "paragraph", text: "Mở đầu đậm" }] },
        { title: "việc tiếp theo", blocks: [{ kind: "bullets", items: ["một"] }] },
        { title: "Q3 2025", blocks: [{ kind: "paragraph", text: "123" }] },
      ],
    },
    { plain: "\n  \n", sections: [] },
  ])("$plain", ({ plain, sections }) => {
    expect(plainToSections(plain)).toEqual(sections);
  });
});

describe("structured summary to sections", () => {
  const summary = {
    tldr: "  Chốt lịch  ",
    keyPoints: [{ id: "k", text: " Ý một ", evidenceIds: [] }],
    decisions: [],
    tentativeDecisions: [{ id: "t", text: "Có thể dời", evidenceIds: [] }],
    unresolvedTopics: [
      { id: "u", text: "Ngân sách", topic: "Ngân sách", options: ["A", "B"], status: "No final decision", evidenceIds: [] },
      { id: "v", text: "", topic: "Địa điểm", options: [], status: "", evidenceIds: [] },
    ],
    actionItems: [{ id: "a", owner: "Hà", task: "Gửi mail", deadline: null, evidenceIds: [] }],
    openQuestions: [],
    deferred: [{ id: "d", text: "Tuyển dụng", target: "Q4", evidenceIds: [] }],
  } as MeetingSummary;

  it("makes one section per non-empty list in the fixed order", () => {
    expect(structuredToSections(summary)).toEqual([
      { title: "Tóm tắt nhanh", blocks: [{ kind: "paragraph", text: "Chốt lịch" }] },
      { title: "Ý chính", blocks: [{ kind: "bullets", items: [" Ý một "] }] },
      { title: "Quyết định dự kiến", blocks: [{ kind: "bullets", items: ["Có thể dời"] }] },
      {
        title: "Vấn đề chưa chốt",
        blocks: [{ kind: "bullets", items: ["Ngân sách · Lựa chọn: A, B · Chưa có quyết định cuối cùng", "Địa điểm"] }],
      },
      { title: "Việc cần làm", blocks: [{ kind: "bullets", items: ["Hà → Gửi mail"] }] },
      { title: "Tạm hoãn", blocks: [{ kind: "bullets", items: ["Tuyển dụng → Q4"] }] },
    ]);
  });

  it("shows what it can of a summary with missing or ill-typed members", () => {
    const odd = { tldr: 5, keyPoints: "x", decisions: [null, { text: 3 }, { text: "ok" }] } as unknown as MeetingSummary;
    expect(structuredToSections(odd)).toEqual([{ title: "Quyết định", blocks: [{ kind: "bullets", items: ["", "", "ok"] }] }]);
  });
});

describe("reports of a note", () => {
  it("takes the summary Markdown without evidence links before the structured and plain forms", () => {
    const n = note({
      summaryMarkdown: "## Ý chính\n\n- Chốt ngày [09:05](#t=a)",
      structuredSummary: { tldr: "khác" } as MeetingSummary,
      summary: "KHÁC",
    });
    expect(noteReport(n).sections).toEqual([{ title: "Ý chính", blocks: [{ kind: "bullets", items: ["Chốt ngày"] }] }]);
    expect(noteReport(note({ summary: "VIỆC CẦN LÀM\n• Gửi" })).sections[0].title).toBe("Việc cần làm");
  });

  it.each([
    { title: "  ", duration: 0, folder: null, expected: { title: "Chưa có tiêu đề", extra: [] } },
    { title: "Họp", duration: 20, folder: "Dự án", expected: { title: "Họp", extra: ["1 phút", "Nhóm: Dự án"] } },
    { title: "Họp", duration: 5430, folder: undefined, expected: { title: "Họp", extra: ["91 phút"] } },
  ])("title and meta of $title / $duration s / $folder", ({ title, duration, folder, expected }) => {
    const r = noteReport(note({ title, duration }), { folderName: folder });
    expect(r.title).toBe(expected.title);
    expect(r.meta.slice(1)).toEqual(expected.extra);
    expect(r.meta[0]).toMatch(/2025/);
  });

  it("includes transcript lines only when asked: segments, else the plain transcript's lines", () => {
    const timed = note({
      transcriptSegments: [
        { id: "s1", timestamp: "2025-03-04T02:05:07.000Z", startedAt: 1, audioSource: "microphone", rawText: "", cleanText: "Chào", speaker: "Hà" },
        { id: "s2", timestamp: "2025-03-04T02:06:00.000Z", startedAt: 2, audioSource: "system", rawText: "", cleanText: "Ừ" },
      ],
    });
    expect(noteReport(timed).transcript).toEqual([]);
    const lines = noteReport(timed, { withTranscript: true }).transcript;
    expect(lines.map((l) => [l.speaker, l.text])).toEqual([["Hà", "Chào"], ["", "Ừ"]]);
    expect(lines[0].time).toMatch(/\d\d:\d\d/);
    expect(transcriptLines(note({ transcript: "\n a \n\n b\n" }))).toEqual([
      { time: "", speaker: "", text: "a" },
      { time: "", speaker: "", text: "b" },
    ]);
    expect(transcriptLines(note())).toEqual([]);
  });

  it.each([
    { markdown: "Mở\n# **Kế hoạch** Q3\n## A", title: "Kế hoạch Q3" },
    { markdown: "## Chỉ mục", title: "Họp sản phẩm" },
    { markdown: undefined, title: "Họp sản phẩm" },
  ])("document report titled $title", ({ markdown, title }) => {
    const doc = { id: "d", kind: "meeting", markdown: markdown as string, createdAt: "" };
    const r = documentReport(doc, note(), { folderName: "Nhóm A" });
    expect(r.title).toBe(title);
    expect(r.meta[0]).toBe("Biên bản họp");
    expect(r.meta.at(-1)).toBe("Nhóm: Nhóm A");
  });

  it("labels unknown kinds and falls back on the label for an untitled note", () => {
    const r = documentReport({ id: "d", kind: "weird", markdown: "x", createdAt: "" }, note({ title: "" }));
    expect(r.title).toBe("Tài liệu");
    expect(r.meta[0]).toBe("Tài liệu");
  });
});

describe("inline runs", () => {
  it.each([
    { text: "**Chốt** ngày *thứ Hai* [09:05](#t=a)", runs: [["Chốt", true], [" ngày thứ Hai 09:05", false]] },
    { text: "snake_case_name và a*b*c", runs: [["snake_case_name và a*b*c", false]] },
    { text: "_nghiêng_ `code` ~~gạch~~ ![ảnh](x.png) $x^2$ $$y$$", runs: [["nghiêng code gạch ảnh x^2 y", false]] },
    { text: "a **b** **c**", runs: [["a ", false], ["b", true], [" ", false], ["c", true]] },
  ])("$text", ({ text, runs }) => {
    expect(inlineRuns(text).map((r) => [r.text, r.bold])).toEqual(runs);
  });
});

const sample: Report = {
  title: "Họp <Q3> & \"kế hoạch\"",
  meta: ["4 thg 3, 2025", "5 phút"],
  sections: [
    {
      title: "Ý chính",
      blocks: [
        { kind: "paragraph", text: "**Chốt** ngày *thứ Hai* [09:05](#t=a)" },
        { kind: "quote", text: "trích" },
        { kind: "bullets", items: ["a", "b"] },
        { kind: "numbered", items: ["một", "hai"] },
        { kind: "table", header: ["Việc", "A|B"], rows: [["x", "y"]] },
      ],
    },
    { title: "", blocks: [{ kind: "paragraph", text: "cuối" }] },
  ],
  transcript: [
    { time: "09:05", speaker: "Hà", text: "Chào <b>" },
    { time: "", speaker: "", text: "dòng" },
  ],
};

describe("HTML form", () => {
  it("writes the report as compact, escaped HTML", () => {
    expect(reportHtml(sample)).toBe(
      "<h1>Họp &lt;Q3&gt; &amp; &quot;kế hoạch&quot;</h1><p><em>4 thg 3, 2025 · 5 phút</em></p>" +
        "<h2>Ý chính</h2><p><strong>Chốt</strong> ngày thứ Hai 09:05</p><blockquote><p>trích</p></blockquote>" +
        "<ul><li>a</li><li>b</li></ul><ol><li>một</li><li>hai</li></ol>" +
        "<table><thead><tr><th>Việc</th><th>A|B</th></tr></thead><tbody><tr><td>x</td><td>y</td></tr></tbody></table>" +
        "<p>cuối</p>" +
        "<h2>Transcript gốc</h2><p><strong>[09:05]</strong> <strong>Hà:</strong> Chào &lt;b&gt;</p><p>dòng</p>",
    );
  });

  it("says there is no content, and has no transcript section without lines", () => {
    const html = reportHtml({ ...sample, sections: [], transcript: [] });
    expect(html).toBe("<h1>Họp &lt;Q3&gt; &amp; &quot;kế hoạch&quot;</h1><p><em>4 thg 3, 2025 · 5 phút</em></p><p>Chưa có nội dung tóm tắt.</p>");
  });
});

describe("Markdown form", () => {
  it("keeps inline marks and writes tables, lists and the transcript", () => {
    expect(reportMarkdown(sample)).toBe(
      [
        "# Họp <Q3> & \"kế hoạch\"",
        "_4 thg 3, 2025 · 5 phút_",
        "## Ý chính",
        "**Chốt** ngày *thứ Hai* [09:05](#t=a)",
        "> trích",
        "- a\n- b",
        "1. một\n2. hai",
        "| Việc | A\\|B |\n| --- | --- |\n| x | y |",
        "cuối",
        "## Transcript gốc",
        "[09:05] **Hà:** Chào <b>",
        "dòng",
      ].join("\n\n") + "\n",
    );
    expect(reportMarkdown({ ...sample, transcript: [] })).not.toContain("Transcript gốc");
  });
});

describe("file names", () => {
  it.each([
    ["Họp: Q3/2025?", "docx", "Họp Q3 2025.docx"],
    ["", "md", "Quorvane.md"],
    ["  \t\u0001 ", "pdf", "Quorvane.pdf"],
    ['a\\b*c"d<e>f|g\nh', "md", "a b c d e f g h.md"],
    ["x".repeat(100), "pdf", `${"x".repeat(80)}.pdf`],
    ["😀".repeat(90), "md", `${"😀".repeat(80)}.md`],
  ] as const)("%j → %s", (title, ext, name) => {
    expect(exportFileName(title, ext)).toBe(name);
  });
});
