// Reading the worker's messages. They come from another program over a socket, so every member is
// read by type: a member of the wrong type counts as absent, and no line can blank the page.

export type Message = Readonly<Record<string, unknown>>;

/** The message as an object with a text `type`, or null (logged once) when it cannot be used. */
export function usableMessage(value: unknown): Message | null {
  if (value !== null && typeof value === "object" && !Array.isArray(value) && typeof (value as Message).type === "string")
    return value as Message;
  console.warn("worker message dropped:", value);
  return null;
}

export const text = (m: Message, key: string): string | undefined => {
  const v = m[key];
  return typeof v === "string" ? v : undefined;
};

export const number = (m: Message, key: string): number | undefined => {
  const v = m[key];
  return typeof v === "number" && Number.isFinite(v) ? v : undefined;
};

export const flag = (m: Message, key: string): boolean | undefined => {
  const v = m[key];
  return typeof v === "boolean" ? v : undefined;
};

/** A speaker is a non-empty text; anything else is no speaker. */
export const speakerOf = (m: Message, key = "speaker"): string | undefined => {
  const v = text(m, key);
  return v ? v : undefined;
};

const ISSUES: ReadonlyArray<[string, string]> = [
  ["ASR reconnecting", "Mất kết nối máy chủ nhận diện · đang kết nối lại…"],
  ["ASR audio backlog full", "Kết nối nhận diện chậm · đã bỏ qua âm thanh cũ để tiếp tục trực tiếp"],
  ["ASR audio queue full", "Mạng chậm · đã bỏ qua một đoạn âm thanh"],
  ["Quorvane credit exhausted", "Đã hết phút sử dụng · xem tài khoản ở góc trái dưới"],
  ["Quorvane signed out", "Phiên đăng nhập đã hết · đăng nhập lại ở góc trái dưới"],
];

/** The status line for a worker "warning" or "error". */
export function audioIssueText(message: string | undefined): string {
  const m = message ?? "";
  for (const [start, shown] of ISSUES) if (m.startsWith(start)) return shown;
  if (m !== "") console.warn("audio issue", m);
  return "Đã xảy ra lỗi xử lý âm thanh · đang thử lại";
}

/** The pieces of the trimmed text between runs of white space. */
export function words(value: string): string[] {
  const t = value.trim();
  return t === "" ? [] : t.split(/\s+/);
}

export const sourceName = (source: string): string => (source === "microphone" ? "micro" : "âm thanh máy");
