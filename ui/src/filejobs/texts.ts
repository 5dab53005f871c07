// The texts of the file and link page that are computed: sizes, durations, cost, the link's host,
// the file's name, the description of the source given to the summary, the error messages and the
// names of downloaded files.
import type { AudioFile } from "../shell/records";

const MIB = 1024 * 1024;
/** Files longer than this (5 hours) are not started. */
export const LONGEST_SECONDS = 18_000;

/** A finite number, or nothing: a duration or charge that is not a number is treated as unknown. */
export const finite = (value: unknown): number | null => (typeof value === "number" && Number.isFinite(value) ? value : null);

export const errorText = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : String(error));

/** "3.4 MB" from one mebibyte up, else kilobytes rounded up: "12 KB". */
export function sizeText(bytes: number): string {
  const size = finite(bytes) ?? 0;
  if (size >= MIB) return `${(size / MIB).toFixed(1)} MB`;
  return `${Math.ceil(Math.max(0, size) / 1024)} KB`;
}

/** "1 giờ 5 phút", "3 phút 7 giây", "20 giây"; nothing for an unknown duration. */
export function durationText(seconds: number | null | undefined): string | null {
  const value = finite(seconds);
  if (value === null) return null;
  const whole = Math.max(0, Math.floor(value));
  const hours = Math.floor(whole / 3600);
  const minutes = Math.floor((whole % 3600) / 60);
  const rest = whole % 60;
  if (hours > 0) return `${hours} giờ ${minutes} phút`;
  if (minutes > 0) return `${minutes} phút ${rest} giây`;
  return `${rest} giây`;
}

/** The minutes a file costs: one per started minute of audio, at least one; nothing without a duration. */
export function costMinutes(seconds: number | null | undefined): number | null {
  const value = finite(seconds);
  if (value === null) return null;
  return Math.max(1, Math.ceil(Math.ceil(value) / 60));
}

/** Files over five hours are refused before anything is sent. */
export const startable = (seconds: number | null | undefined): boolean => {
  const value = finite(seconds);
  return value === null || value <= LONGEST_SECONDS;
};

export const tooLong = (seconds: number | null | undefined): boolean => !startable(seconds);

/** The balance in whole minutes (rounded down), or nothing when unknown. */
export function balanceMinutes(balanceSeconds: unknown): number | null {
  const value = finite(balanceSeconds);
  return value === null ? null : Math.floor(value / 60);
}

/** The minutes a charge of `seconds` took, as the page shows it: rounded up, at least one. */
export function chargedMinutes(seconds: number | null | undefined): number | null {
  const value = finite(seconds);
  return value === null ? null : Math.max(1, Math.ceil(value / 60));
}

/** The name without its last extension ("talk.final.mp3" → "talk.final"). */
export function withoutExtension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** The link's host name without a leading "www.", or the whole link when it cannot be read. */
export function linkHost(link: string): string {
  try {
    const host = new URL(link).hostname;
    return host.startsWith("www.") ? host.slice(4) : host;
  } catch {
    return link;
  }
}

/** A link the page accepts: http(s)://, then non-space text holding a dot. */
export const linkLooksValid = (link: string): boolean => /^https?:\/\/\S+\.\S+$/i.test(link.trim());

/** The name the page shows for a file: without its extension for audio from a link. */
export const shownName = (file: AudioFile): string => (file.sourceUrl ? withoutExtension(file.name) : file.name);

/** Where the recording came from, for the summary. */
export function sourceDescription(file: AudioFile): string {
  const name = withoutExtension(file.name);
  if (file.sourceUrl) return `video/âm thanh từ link ${linkHost(file.sourceUrl)}, tiêu đề "${name}"`;
  return `file ghi âm do người dùng chọn, tên file "${name}" (có thể là cuộc họp, bài giảng, phỏng vấn…)`;
}

const KEPT_AS_IS = ["Không", "Chưa", "Hãy"];
const LINK_KEPT_AS_IS = ["Không", "Chưa", "Hãy", "Đang", "Link", "Video", "YouTube", "Âm thanh", "Mất", "Công cụ"];

/** What the page says about a failed file job, given the error's text and the file's duration. */
export function fileErrorMessage(error: string, durationSeconds: number | null | undefined): string {
  const duration = finite(durationSeconds);
  switch (error) {
    case "insufficient_credit":
      return duration !== null
        ? `Không đủ phút: file này cần khoảng ${Math.ceil(Math.ceil(duration) / 60)} phút. Hãy nạp thêm rồi thử lại.`
        : "Không đủ phút để dịch file này. Hãy nạp thêm rồi thử lại.";
    case "signed_out":
      return "Hãy đăng nhập tài khoản Quorvane ở góc trái dưới.";
    case "offline":
    case "upload_interrupted":
      return "Mất kết nối khi gửi file. Phút đã giữ được hoàn lại; hãy thử lại.";
    case "upload_failed":
      return "Máy chủ không nhận được file. Phút đã giữ được hoàn lại; hãy thử lại.";
  }
  if (KEPT_AS_IS.some((start) => error.startsWith(start))) return error;
  console.error("file job failed", error);
  return "Không dịch được file này. Phút đã giữ được hoàn lại; hãy thử lại sau.";
}

/** What the page says about a failed link download. */
export function linkErrorMessage(error: string): string {
  if (LINK_KEPT_AS_IS.some((start) => error.startsWith(start))) return error;
  console.error("link fetch failed", error);
  return "Không lấy được âm thanh từ link này. Hãy thử lại sau.";
}

/** The note's title made safe for a file name: forbidden characters become a space, at most 80 characters. */
export function cleanedTitle(title: string): string {
  const cleaned = Array.from(title.replace(/[\\/:*?"<>|]+/g, " ").trim())
    .slice(0, 80)
    .join("");
  return cleaned || "Ban ghi";
}

export const transcriptFileName = (title: string): string => `${cleanedTitle(title)} - bản ghi.txt`;

/** The Base64 of the text's UTF-8 bytes (`btoa` alone refuses characters past Latin-1). */
export function base64OfText(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let out = "";
  const CHUNK = 0x8000;
  for (let i = 0; i < bytes.length; i += CHUNK) out += String.fromCharCode(...bytes.subarray(i, i + CHUNK));
  return btoa(out);
}
