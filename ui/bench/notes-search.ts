// A search keystroke on the notes page over 1,000 notes of about 20 MB (the shape of the notes-store
// bench's file): the page's list step (scope, search, newest first) against includes() over the
// same notes' texts folded beforehand (the floor). The first keystroke, which folds every note
// once, is reported on its own.
import type { MeetingSummary, Note, TranscriptSegment } from "../src/lib/note-record";
import { fold } from "../src/notes/text-forms";
import { listedNotes } from "../src/notes/page/list";

interface Handler {
  postMessage(value: string): void;
}
const handler = (window as unknown as { webkit?: { messageHandlers?: { bench?: Handler } } }).webkit?.messageHandlers?.bench;
const post = (value: unknown) => (handler ? handler.postMessage(JSON.stringify(value)) : console.log(value));

const query = new URLSearchParams(location.search);
const NOTES = Number(query.get("notes") ?? "1000");
const RUNS = Number(query.get("runs") ?? "15");
// The page clock counts whole milliseconds; each sample is the mean of this many repeats.
const REPEAT = Number(query.get("repeat") ?? "20");

const VOCABULARY = (
  "chúng ta cần chốt ngân sách quý tới trước thứ sáu gửi báo giá cho khách hàng bên Đà Nẵng kiểm thử nhận diện " +
  "giọng nói trong phòng ồn tổng hợp phản hồi người dùng nhóm nhân viên mới lịch họp tuần sau đề xuất phương án " +
  "triển khai hệ thống thanh toán hợp đồng đối tác rủi ro tiến độ sản phẩm thiết kế giao diện dữ liệu báo cáo"
).split(" ");

// The notes-store bench's generator, in its proportions: a seeded word stream.
let seed = 7;
const next = () => (seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648);
const words = (n: number) => Array.from({ length: n }, () => VOCABULARY[next() % VOCABULARY.length]).join(" ");

function notesFile(): Note[] {
  const notes: Note[] = [];
  for (let n = 0; n < NOTES; n++) {
    const start = 1_714_550_400 + n * 7200;
    const segments: TranscriptSegment[] = [];
    let transcript = "";
    for (let k = 0; k < 24; k++) {
      const text = words(38);
      segments.push({
        id: `seg-${n}-${k}`,
        timestamp: new Date((start + k * 6.25) * 1000).toISOString(),
        startedAt: start + k * 6.25,
        endedAt: start + k * 6.25 + 5.5,
        audioSource: k % 3 ? "microphone" : "system",
        rawText: text,
        cleanText: text,
        speaker: `Người nói ${1 + (k % 3)}`,
        speakerProvisional: false,
      });
      transcript += `08:${10 + (k % 50)} · Microphone: ${text}\n`;
    }
    const bullet = (i: number) => ({ id: `k${i}`, text: words(14), evidenceIds: ["s1", "s4"] });
    const summary: MeetingSummary = {
      title: words(5),
      tldr: words(40),
      keyPoints: [bullet(1), bullet(2), bullet(3)],
      decisions: [bullet(4)],
      tentativeDecisions: [],
      unresolvedTopics: [],
      actionItems: [{ id: "a1", owner: "Lan", task: words(10), deadline: null, evidenceIds: ["s2"] }],
      openQuestions: [bullet(5)],
      deferred: [],
    };
    notes.push({
      id: `3f2b8c1e-0000-4000-8000-${100_000_000_000 + n}`,
      title: `Cuộc họp ${words(4)}`,
      createdAt: new Date(start * 1000).toISOString(),
      updatedAt: new Date((start + 3600) * 1000).toISOString(),
      duration: 1834.25,
      source: "meeting",
      groupID: n % 4 ? null : "g1",
      summary: `TÓM TẮT\n• ${words(60)}\n• ${words(60)}`,
      structuredSummary: summary,
      transcriptSegments: segments,
      translations: [{ entryIds: ["seg-0"], text: words(30) }],
      transcript,
    });
  }
  return notes;
}

// What the search reads of a note, as the list's search does.
const searched = (n: Note) => [n.title, n.summary, n.summaryMarkdown ?? n.structuredSummary?.tldr ?? "", n.transcript].join("\n");

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// Keystrokes of someone typing "ngan sach thang" without accents, then a word that is nowhere.
const TYPED = ["n", "ng", "nga", "ngan", "ngan ", "ngan s", "ngan sa", "ngan sac", "ngan sach", "ngan sach t", "ngan sach th", "ngan sach tha", "ngan sach than", "ngan sach thang", "zzz"];

async function main() {
  const notes = notesFile();
  const folders = [{ id: "g1", name: "Việc" }];
  const megabytes = JSON.stringify(notes).length / 1e6;
  await new Promise((r) => setTimeout(r, 0));

  let t = performance.now();
  listedNotes(notes, "all", folders, "hop");
  const first = performance.now() - t;

  const folded = notes.map((n) => fold(searched(n)));
  const full: number[] = [];
  const floor: number[] = [];
  let found = 0;
  for (let run = 0; run < RUNS; run++) {
    const typed = TYPED[run % TYPED.length];
    t = performance.now();
    for (let r = 0; r < REPEAT; r++) found = listedNotes(notes, "all", folders, typed).length;
    full.push((performance.now() - t) / REPEAT);

    let hits = 0;
    t = performance.now();
    for (let r = 0; r < REPEAT; r++) {
      const words = fold(typed).split(/\s+/).filter((w) => w !== "");
      hits = folded.filter((text) => words.every((w) => text.includes(w))).length;
    }
    floor.push((performance.now() - t) / REPEAT);
    if (hits !== found) throw new Error(`the list found ${found} notes for "${typed}", the floor ${hits}`);
    post({ event: "progress", run: run + 1, of: RUNS });
    await new Promise((r) => setTimeout(r, 0));
  }
  post({ event: "result", notes: NOTES, megabytes, runs: RUNS, first, full: median(full), floor: median(floor), fullAll: full, floorAll: floor });
}

main().catch((error: unknown) => post({ event: "error", error: String(error) }));
