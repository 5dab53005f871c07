// The note's constructors and constants: ids, the empty summary, the preset questions and the demo note.
import type { MeetingSummary, Note } from "../lib/note-record";

export const emptyStructuredSummary = (): MeetingSummary => ({
  tldr: "",
  keyPoints: [],
  decisions: [],
  tentativeDecisions: [],
  unresolvedTopics: [],
  actionItems: [],
  openQuestions: [],
  deferred: [],
});

// The status every validated unresolved topic carries.
export const NO_FINAL_DECISION = "No final decision";

// A random lower-case UUID. The app's page is not always a secure context, where randomUUID is
// missing; getRandomValues is there in every context.
export function newId(): string {
  const c = globalThis.crypto;
  if (typeof c?.randomUUID === "function") return c.randomUUID();
  const b = c.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export const PRESET_QUESTIONS: ReadonlyArray<{ label: string; question: string }> = [
  {
    label: "Tóm tắt chi tiết",
    question:
      "Tóm tắt chi tiết nội dung cuộc hội thoại theo từng chủ đề, bao gồm các ý kiến và kết luận đã được nêu.",
  },
  {
    label: "Việc cần làm",
    question:
      "Liệt kê các việc cần làm, người phụ trách và thời hạn được nhắc đến. Ghi rõ thông tin nào chưa được xác định.",
  },
  {
    label: "Quyết định đã chốt",
    question: "Những quyết định nào đã được thống nhất? Phân biệt với đề xuất hoặc ý kiến chưa được chốt.",
  },
  {
    label: "Vấn đề còn bỏ ngỏ",
    question: "Những câu hỏi, vấn đề hoặc bất đồng nào còn chưa được giải quyết trong cuộc hội thoại?",
  },
];

export const DEMO_NOTE_ID = "demo";

// The read-only example at the head of the notes list; never stored.
export function demoNote(pageStartMs: number): Note {
  const at = new Date(pageStartMs - 86_400_000).toISOString();
  return {
    id: DEMO_NOTE_ID,
    title: "Demo · Review khảo sát người dùng",
    createdAt: at,
    updatedAt: at,
    duration: 1080,
    groupID: null,
    isDemo: true,
    summary: [
      "TÓM TẮT",
      "• Khảo sát người dùng chưa hoàn tất: mới có 86/120 phản hồi, nhóm nhân viên mới vẫn còn thiếu dữ liệu.",
      "• Bản thử ghi chú cuộc họp nhận diện tốt các ý chính nhưng cần kiểm thử thêm trong môi trường ồn.",
      "",
      "QUYẾT ĐỊNH",
      "• Gia hạn khảo sát đến 17:00 thứ Năm.",
      "• Giữ phạm vi demo ở micro và tiếng Việt.",
      "",
      "VIỆC CẦN LÀM",
      "• Hà: gửi nhắc khảo sát và tổng hợp kết quả trước 10:00 thứ Sáu.",
      "• Minh: kiểm thử nhận diện ở ba mức ồn và báo cáo tỉ lệ lỗi.",
      "• Lan: chuẩn bị bản demo ghi chú cuộc họp cho buổi review thứ Hai.",
    ].join("\n"),
    transcript: [
      "09:00 · Hà: Khảo sát người dùng mới có 86 trên 120 phản hồi, nhóm nhân viên mới gần như chưa trả lời.",
      "09:03 · Minh: Bản thử ghi chú cuộc họp bắt các ý chính khá tốt, nhưng mình chưa thử trong phòng ồn.",
      "09:06 · Lan: Vậy mình gia hạn khảo sát đến 17:00 thứ Năm để đủ dữ liệu nhé.",
      "09:08 · Hà: Đồng ý, mình sẽ gửi nhắc và tổng hợp kết quả trước 10:00 thứ Sáu.",
      "09:11 · Minh: Mình sẽ đo nhận diện ở ba mức ồn rồi báo tỉ lệ lỗi.",
      "09:14 · Lan: Demo chỉ giữ micro và tiếng Việt; mình chuẩn bị bản demo cho buổi review thứ Hai.",
    ].join("\n"),
  };
}
