// A generated three-hour meeting as the speech worker would report it: each utterance is preceded
// by its interim lines every 300 ms, English lines also by live translations of the words so far,
// then the finished line, then (English) the final live translation. Deterministic: the same seed
// gives the same meeting.

export type WorkerMessage = Record<string, unknown> & { type: string };

export interface TimedMessage {
  /** Meeting time, in ms from its start. */
  at: number;
  message: WorkerMessage;
}

const VIETNAMESE = (
  "chúng ta cần chốt kế hoạch cho quý tới trước thứ sáu nhóm sản phẩm đã gửi bản nháp " +
  "về ngân sách và tiến độ phần thiết kế còn chậm hai tuần vì thiếu người kiểm thử anh " +
  "Minh sẽ liên hệ với khách hàng để xác nhận yêu cầu mới còn chị Lan lo phần hợp đồng " +
  "cuối tháng này mình họp lại để xem số liệu bán hàng và quyết định có mở rộng thị trường không"
).split(" ");
const ENGLISH = (
  "we should ship the beta to the pilot customers next week once the sync issue is fixed " +
  "the dashboard numbers look better than last quarter but churn is still too high in the " +
  "small business segment can someone own the follow up with legal about the data retention " +
  "policy before the board review and send the summary to everyone by friday afternoon"
).split(" ");
const ENGLISH_VI = (
  "chúng ta nên phát hành bản thử cho khách hàng thí điểm vào tuần sau khi lỗi đồng bộ được " +
  "sửa số liệu bảng điều khiển tốt hơn quý trước nhưng tỷ lệ rời bỏ vẫn còn cao"
).split(" ");

function random(seed: number): () => number {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export interface MeetingOptions {
  utterances: number;
  /** Share of the utterances spoken in English (translated live). */
  englishShare: number;
  interimMs: number;
  seed: number;
  /** The meeting's start, in seconds since the epoch (the worker's clock). */
  startSeconds: number;
}

export function generateMeeting(o: MeetingOptions): TimedMessage[] {
  const rnd = random(o.seed);
  const pick = <T,>(list: readonly T[]) => list[Math.floor(rnd() * list.length)];
  const out: TimedMessage[] = [];
  let t = 1000;
  for (let i = 0; i < o.utterances; i++) {
    const english = rnd() < o.englishShare;
    const speaker = 1 + Math.floor(rnd() * 4);
    const source = speaker === 1 ? "microphone" : "system";
    const language = english ? "en" : "vi";
    const words = 4 + Math.floor(rnd() * 11);
    const vocabulary = english ? ENGLISH : VIETNAMESE;
    const text: string[] = [];
    for (let w = 0; w < words; w++) text.push(pick(vocabulary));
    const translated: string[] = [];
    for (let w = 0; w < words; w++) translated.push(pick(ENGLISH_VI));
    // About 2.6 words a second and short pauses: 3,000 utterances fill some three hours.
    const duration = Math.round((words / 2.6) * 1000);
    const id = `u${i}`;
    const base = { id, source, speaker: `Người nói ${speaker}`, language };
    const startedAt = o.startSeconds + t / 1000;
    let n = 0;
    for (let at = o.interimMs; at < duration; at += o.interimMs) {
      n++;
      const shown = Math.max(1, Math.round((at / duration) * words));
      out.push({ at: t + at, message: { type: "transcript_interim", ...base, text: text.slice(0, shown).join(" "), started_at: startedAt } });
      if (english && n % 2 === 0)
        out.push({
          at: t + at + 1,
          message: { type: "live_translation", id, text: translated.slice(0, shown).join(" "), stable: false, final: false, started_at: startedAt },
        });
    }
    const end = t + duration;
    out.push({
      at: end,
      message: { type: "transcript", ...base, text: text.join(" "), started_at: startedAt, ended_at: o.startSeconds + end / 1000 },
    });
    if (english)
      out.push({ at: end + 250, message: { type: "live_translation", id, text: translated.join(" "), stable: true, final: true, started_at: startedAt } });
    t = end + 150 + Math.round(rnd() * 300);
  }
  return out;
}
