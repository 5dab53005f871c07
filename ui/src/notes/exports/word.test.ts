// @vitest-environment node
// The Word file built in Node and read back from its zip: the XML Word reads is what is checked.
import { inflateRawSync } from "node:zlib";
import { describe, expect, it } from "vitest";
import type { Report } from "./report";
import { wordBytes } from "./word";

// The entries of a zip file, read through its central directory.
function unzip(bytes: Uint8Array): Map<string, string> {
  const buf = Buffer.from(bytes);
  let end = buf.length - 22;
  while (end >= 0 && buf.readUInt32LE(end) !== 0x06054b50) end--;
  const count = buf.readUInt16LE(end + 10);
  let at = buf.readUInt32LE(end + 16);
  const files = new Map<string, string>();
  for (let i = 0; i < count; i++) {
    const method = buf.readUInt16LE(at + 10);
    const size = buf.readUInt32LE(at + 20);
    const nameLength = buf.readUInt16LE(at + 28);
    const extra = buf.readUInt16LE(at + 30);
    const comment = buf.readUInt16LE(at + 32);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.toString("utf8", at + 46, at + 46 + nameLength);
    const start = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const data = buf.subarray(start, start + size);
    files.set(name, (method === 8 ? inflateRawSync(data) : data).toString("utf8"));
    at += 46 + nameLength + extra + comment;
  }
  return files;
}

// Paragraphs of the body, each with its style and its runs' texts.
function paragraphs(xml: string): Array<{ style: string; text: string; xml: string }> {
  return [...xml.matchAll(/<w:p(?:\s[^>]*)?>(.*?)<\/w:p>|<w:p\/>/gs)].map((m) => ({
    style: /<w:pStyle w:val="([^"]+)"/.exec(m[0])?.[1] ?? "",
    text: [...m[0].matchAll(/<w:t(?:\s[^>]*)?>([^<]*)<\/w:t>/g)].map((t) => t[1]).join(""),
    xml: m[0],
  }));
}

const report = (transcript: boolean): Report => ({
  title: "Họp Q3",
  meta: ["4 thg 3, 2025", "12 phút"],
  sections: [
    {
      title: "Ý chính",
      blocks: [
        { kind: "paragraph", text: "**Chốt** ngày *thứ Hai* [09:05](#t=a)" },
        { kind: "quote", text: "trích dẫn" },
        { kind: "numbered", items: ["một", "hai"] },
        { kind: "bullets", items: ["gạch đầu dòng"] },
        { kind: "table", header: ["Việc", "Ai", "Hạn"], rows: [["Gửi", "Hà", ""]] },
      ],
    },
  ],
  transcript: transcript
    ? [
        { time: "09:05", speaker: "Hà", text: "Chào cả nhà" },
        { time: "09:05", speaker: "Hà", text: "Bắt đầu nhé" },
        { time: "", speaker: "", text: "Không rõ ai" },
      ]
    : [],
});

describe("Word file", () => {
  it("has the title, meta, sections, runs, quote, numbered and bulleted items and the table", async () => {
    const files = unzip(await wordBytes(report(false)));
    const xml = files.get("word/document.xml")!;
    const body = paragraphs(xml);
    expect(body[0]).toMatchObject({ style: "Title", text: "Họp Q3" });
    expect(body[1].text).toBe("4 thg 3, 2025 · 12 phút");
    expect(body[1].xml).toMatch(/<w:color w:val="666666"\/>/);
    expect(body[1].xml).toMatch(/<w:i\/>/);
    expect(body[1].xml).toMatch(/<w:spacing w:after="240"\/>/);
    expect(body[2]).toMatchObject({ style: "Heading1", text: "Ý chính" });

    // Bold "Chốt", then the rest without Markdown marks.
    const runs = [...body[3].xml.matchAll(/<w:r>(.*?)<\/w:r>/gs)].map((r) => [/<w:t[^>]*>([^<]*)/.exec(r[1])?.[1], /<w:b\/>/.test(r[1])]);
    expect(runs).toEqual([["Chốt", true], [" ngày thứ Hai 09:05", false]]);

    expect(body[4].text).toBe("trích dẫn");
    expect(body[4].xml).toMatch(/<w:left w:val="single" w:color="4D5EBE" w:sz="12" w:space="8"\/>/);
    expect(body[4].xml).toMatch(/<w:ind w:left="567"\/>/);
    expect(body[5].text).toBe("1. một");
    expect(body[5].xml).toMatch(/<w:ind w:left="567" w:hanging="340"\/>/);
    expect(body[7].text).toBe("gạch đầu dòng");
    expect(body[7].xml).toMatch(/<w:numPr>/);

    const table = /<w:tbl>.*<\/w:tbl>/s.exec(xml)![0];
    expect(table).toMatch(/<w:tblW w:type="dxa" w:w="9026"\/>/);
    expect([...table.matchAll(/<w:gridCol w:w="(\d+)"\/>/g)].map((m) => m[1])).toEqual(["3008", "3008", "3008"]);
    expect(table).toMatch(/<w:tblHeader\/>/);
    expect(table).toMatch(/<w:cantSplit\/>/);
    expect((table.match(/<w:shd [^>]*w:fill="EEF0FB"/g) ?? []).length).toBe(3);
    expect(table).toMatch(/<w:top w:type="dxa" w:w="60"\/>/);
    expect(table).toMatch(/<w:left w:type="dxa" w:w="100"\/>/);
    // The empty paragraph after the table, with no space after it.
    expect(xml).toMatch(/<\/w:tbl><w:p><w:pPr><w:spacing w:after="0"\/><\/w:pPr><\/w:p>/);
    expect(xml).not.toContain("Transcript gốc");

    const core = files.get("docProps/core.xml")!;
    expect(core).toContain("<dc:creator>Quorvane</dc:creator>");
    expect(core).toContain("<dc:title>Họp Q3</dc:title>");
    const styles = files.get("word/styles.xml")!;
    expect(styles).toMatch(/<w:rFonts w:ascii="Arial"/);
    expect(styles).toMatch(/<w:sz w:val="22"\/>/);
    expect(styles).toMatch(/<w:spacing w:after="120" w:line="300"\/>/);
  });

  it("puts the transcript after a page break only when it is included", async () => {
    const body = paragraphs(unzip(await wordBytes(report(true))).get("word/document.xml")!);
    const heading = body.findIndex((p) => p.text === "Transcript gốc");
    expect(body[heading].style).toBe("Heading1");
    expect(body[heading].xml).toMatch(/<w:pageBreakBefore\/>/);
    const line = body[heading + 1];
    expect(line.text).toBe("[09:05] Hà: Chào cả nhà");
    expect(line.xml).toMatch(/<w:color w:val="666666"\/><\/w:rPr><w:t xml:space="preserve">\[09:05\] /);
    expect(line.xml).toMatch(/<w:b\/>(<w:bCs\/>)?<\/w:rPr><w:t xml:space="preserve">Hà: /);
    // Lines of the same time and speaker each carry both.
    expect(body.slice(heading + 1).map((p) => p.text)).toEqual(["[09:05] Hà: Chào cả nhà", "[09:05] Hà: Bắt đầu nhé", "Không rõ ai"]);
  });

  it("says there is no content when there are no sections", async () => {
    const body = paragraphs(unzip(await wordBytes({ ...report(false), sections: [] })).get("word/document.xml")!);
    expect(body.map((p) => p.text)).toContain("Chưa có nội dung tóm tắt.");
  });
});
