// The Word form of a report. This module pulls in the docx library, so it is loaded only when the
// user exports to Word (a chunk of its own).
import {
  BorderStyle,
  Document,
  HeadingLevel,
  Packer,
  Paragraph,
  ShadingType,
  Table,
  TableCell,
  TableRow,
  TextRun,
  WidthType,
} from "docx";
import { inlineRuns, NO_CONTENT, TRANSCRIPT_HEADING } from "./forms";
import type { Block, Report } from "./report";

export const TABLE_WIDTH = 9026;
const META_COLOUR = "666666";
const QUOTE_COLOUR = "4D5EBE";
const HEADER_SHADE = "EEF0FB";
const INDENT = 567;

// Plain runs are made from their text alone: a long transcript makes thousands of them.
const runs = (text: string, extra: { italics?: boolean; bold?: boolean } = {}): TextRun[] =>
  inlineRuns(text).map((r) =>
    r.bold || extra.bold || extra.italics
      ? new TextRun({ text: r.text, bold: r.bold || extra.bold || undefined, italics: extra.italics })
      : new TextRun(r.text),
  );

function table(block: Extract<Block, { kind: "table" }>): Array<Table | Paragraph> {
  const columns = Math.max(1, block.header.length);
  const width = Math.floor(TABLE_WIDTH / columns);
  const margins = { top: 60, bottom: 60, left: 100, right: 100 };
  const cell = (text: string, header: boolean) =>
    new TableCell({
      width: { size: width, type: WidthType.DXA },
      margins,
      shading: header ? { fill: HEADER_SHADE, type: ShadingType.CLEAR, color: "auto" } : undefined,
      children: [new Paragraph({ children: runs(text, { bold: header }) })],
    });
  const rows = [
    new TableRow({ tableHeader: true, cantSplit: true, children: block.header.map((c) => cell(c, true)) }),
    ...block.rows.map((r) => new TableRow({ cantSplit: true, children: r.map((c) => cell(c, false)) })),
  ];
  return [
    new Table({
      width: { size: TABLE_WIDTH, type: WidthType.DXA },
      columnWidths: Array.from({ length: columns }, () => width),
      rows,
    }),
    new Paragraph({ spacing: { after: 0 } }),
  ];
}

function blockChildren(block: Block): Array<Table | Paragraph> {
  switch (block.kind) {
    case "paragraph":
      return [new Paragraph({ children: runs(block.text) })];
    case "quote":
      return [
        new Paragraph({
          children: runs(block.text, { italics: true }),
          indent: { left: INDENT },
          border: { left: { style: BorderStyle.SINGLE, size: 12, color: QUOTE_COLOUR, space: 8 } },
        }),
      ];
    case "numbered":
      return block.items.map(
        (item, i) =>
          new Paragraph({
            indent: { left: INDENT, hanging: 340 },
            children: [new TextRun(`${i + 1}. `), ...runs(item)],
          }),
      );
    case "bullets":
      return block.items.map((item) => new Paragraph({ bullet: { level: 0 }, children: runs(item) }));
    case "table":
      return table(block);
  }
}

/** The body of the Word file: every paragraph and table of the report, in order. */
export function wordChildren(report: Report): Array<Table | Paragraph> {
  const children: Array<Table | Paragraph> = [
    new Paragraph({ heading: HeadingLevel.TITLE, children: [new TextRun(report.title)] }),
    new Paragraph({
      spacing: { after: 240 },
      children: [new TextRun({ text: report.meta.join(" · "), italics: true, color: META_COLOUR })],
    }),
  ];
  for (const section of report.sections) {
    if (section.title) children.push(new Paragraph({ heading: HeadingLevel.HEADING_1, children: [new TextRun(section.title)] }));
    for (const block of section.blocks) children.push(...blockChildren(block));
  }
  if (report.sections.length === 0) children.push(new Paragraph({ children: [new TextRun(NO_CONTENT)] }));
  if (report.transcript.length > 0) {
    children.push(
      new Paragraph({ heading: HeadingLevel.HEADING_1, pageBreakBefore: true, children: [new TextRun(TRANSCRIPT_HEADING)] }),
    );
    // A run is only read when the file is written, so the few distinct times and speakers of a
    // long transcript each make one run, shared by their lines.
    const times = new Map<string, TextRun>();
    const speakers = new Map<string, TextRun>();
    const shared = (cache: Map<string, TextRun>, key: string, make: () => TextRun) => {
      let run = cache.get(key);
      if (!run) cache.set(key, (run = make()));
      return run;
    };
    for (const line of report.transcript) {
      const parts: TextRun[] = [];
      if (line.time) parts.push(shared(times, line.time, () => new TextRun({ text: `[${line.time}] `, color: META_COLOUR })));
      if (line.speaker) parts.push(shared(speakers, line.speaker, () => new TextRun({ text: `${line.speaker}: `, bold: true })));
      parts.push(new TextRun(line.text));
      children.push(new Paragraph({ children: parts }));
    }
  }
  return children;
}

export function wordDocument(title: string, children: Array<Table | Paragraph>): Document {
  return new Document({
    creator: "Quorvane",
    title,
    styles: {
      default: {
        document: {
          run: { font: "Arial", size: 22 },
          paragraph: { spacing: { after: 120, line: 300 } },
        },
      },
    },
    sections: [{ children }],
  });
}

/** The bytes of the .docx file of the report. */
export async function wordBytes(report: Report): Promise<Uint8Array> {
  const buffer = await Packer.toArrayBuffer(wordDocument(report.title, wordChildren(report)));
  return new Uint8Array(buffer);
}
