// Word export of a three-hour meeting (5,000 transcript lines, 200 summary items, transcript
// included) in the real web view: the whole export (report, paragraphs, packing) against the docx
// packer alone on the same paragraphs, built beforehand (the floor).
import type { MeetingSummary, Note, TranscriptSegment } from "../src/lib/note-record";
import { noteReport } from "../src/notes/exports/report";
import { wordBytes, wordChildren, wordDocument } from "../src/notes/exports/word";
import { Packer } from "docx";

interface Handler {
  postMessage(value: string): void;
}
const handler = (window as unknown as { webkit?: { messageHandlers?: { bench?: Handler } } }).webkit?.messageHandlers?.bench;
const post = (value: unknown) => (handler ? handler.postMessage(JSON.stringify(value)) : console.log(value));

const query = new URLSearchParams(location.search);
const LINES = Number(query.get("lines") ?? "5000");
const ITEMS = Number(query.get("items") ?? "200");
const RUNS = Number(query.get("runs") ?? "7");
const WORDS = "chúng ta cần chốt ngân sách quý tới trước thứ sáu và gửi báo giá cho khách hàng bên Đà Nẵng **gấp**".split(" ");

function sentence(seed: number, words: number): string {
  const out: string[] = [];
  for (let i = 0; i < words; i++) out.push(WORDS[(seed * 7 + i * 13) % WORDS.length]);
  return out.join(" ");
}

function meeting(): Note {
  const base = 1_790_000_000;
  const step = (3 * 3600) / LINES;
  const segments: TranscriptSegment[] = Array.from({ length: LINES }, (_, i) => ({
    id: `s${i}`,
    timestamp: new Date((base + i * step) * 1000).toISOString(),
    startedAt: base + i * step,
    endedAt: base + (i + 1) * step,
    audioSource: i % 3 ? "microphone" : "system",
    rawText: sentence(i, 22),
    cleanText: sentence(i, 22),
    speaker: i % 2 ? "Lan" : "Minh",
  }));
  const bullet = (k: number) => ({ id: `b${k}`, text: sentence(k, 18), evidenceIds: [`s${k}`] });
  const per = Math.floor(ITEMS / 5);
  const summary: MeetingSummary = {
    tldr: sentence(1, 40),
    keyPoints: Array.from({ length: per }, (_, k) => bullet(k)),
    decisions: Array.from({ length: per }, (_, k) => bullet(per + k)),
    tentativeDecisions: Array.from({ length: per }, (_, k) => bullet(2 * per + k)),
    unresolvedTopics: [],
    actionItems: Array.from({ length: per }, (_, k) => ({ id: `a${k}`, owner: "Hà", task: sentence(3 * per + k, 12), deadline: "thứ Sáu", evidenceIds: [] })),
    openQuestions: Array.from({ length: ITEMS - 4 * per }, (_, k) => bullet(4 * per + k)),
    deferred: [],
  };
  return {
    id: "bench",
    title: "Họp tổng kết quý",
    createdAt: new Date(base * 1000).toISOString(),
    updatedAt: new Date((base + 10_800) * 1000).toISOString(),
    duration: 10_800,
    groupID: null,
    summary: "",
    transcript: "",
    transcriptSegments: segments,
    structuredSummary: summary,
  };
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function main() {
  const note = meeting();
  const full: number[] = [];
  const floor: number[] = [];
  const reports: number[] = [];
  const paragraphs: number[] = [];
  let bytes = 0;
  // One of each untimed first, so both paths run warm; then alternated.
  for (let i = -1; i < RUNS; i++) {
    let t = performance.now();
    const out = await wordBytes(noteReport(note, { withTranscript: true }));
    const whole = performance.now() - t;
    bytes = out.length;

    t = performance.now();
    const report = noteReport(note, { withTranscript: true });
    const reportMs = performance.now() - t;
    t = performance.now();
    const children = wordChildren(report);
    const childrenMs = performance.now() - t;
    t = performance.now();
    await Packer.toArrayBuffer(wordDocument(report.title, children));
    const packer = performance.now() - t;
    if (i >= 0) {
      full.push(whole);
      floor.push(packer);
      reports.push(reportMs);
      paragraphs.push(childrenMs);
    }
    post({ event: "progress", run: i + 1, of: RUNS });
  }
  post({ event: "result", lines: LINES, items: ITEMS, runs: RUNS, bytes, full: median(full), floor: median(floor), report: median(reports), paragraphs: median(paragraphs), fullAll: full, floorAll: floor });
}

main().catch((error: unknown) => post({ event: "error", error: String(error) }));
