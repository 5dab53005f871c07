// Share links as the page reads and words them: the share host the page was built for, link
// parsing, the address and deep-link forms, the expiry sent, and the texts of refusals and failures.
import { RUN_ERROR_OFFLINE, RUN_ERROR_SERVER, RUN_ERROR_SIGNED_OUT } from "./engine";

/** The maker's web site that serves shared notes, fixed when the page is built. */
export const SHARE_HOST: string = __QUORVANE_SHARE_HOST__;

export const DEEP_LINK_PREFIX = "quorvane://n/";

const TOKEN = "[A-Za-z0-9_-]{22}";
const escaped = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
// Anything may come before the host form ("https://", "www.", a chat app's wrapping); the deep-link
// form and the bare token stand alone. One trailing "/" is allowed after each.
const LINK_FORMS = new RegExp(`^(?:.*${escaped(SHARE_HOST)}/n/|${escaped(DEEP_LINK_PREFIX)})?(${TOKEN})/?$`, "s");

const TOKEN_ONLY = new RegExp(`^${TOKEN}$`);
export const isShareToken = (text: string): boolean => TOKEN_ONLY.test(text);

/** The share token of a pasted or received link, or null when the text is not a share link. */
export function parseShareLink(text: string): string | null {
  return LINK_FORMS.exec(text.trim())?.[1] ?? null;
}

export const shareAddress = (token: string): string => `https://${SHARE_HOST}/n/${token}`;
/** The address as the panel shows it, without "https://". */
export const shownAddress = (token: string): string => `${SHARE_HOST}/n/${token}`;
export const deepLink = (token: string): string => `${DEEP_LINK_PREFIX}${token}`;

const DAY_MS = 86_400_000;

/** The expiry sent with a link: `days` from `now`, or null for a link that never expires. */
export function expiryIso(days: number | null, now: number): string | null {
  return days === null ? null : new Date(now + days * DAY_MS).toISOString();
}

/** A table's entry for a key that came from outside ("constructor" is no entry of ours). */
export const entryOf = (table: Readonly<Record<string, string>>, key: string): string | undefined =>
  Object.hasOwn(table, key) ? table[key] : undefined;

export const SHARE_PART_LABELS: Readonly<Record<string, string>> = {
  summary: "Tóm tắt",
  documents: "Tài liệu AI viết",
  transcript: "Lời chép",
  chat: "Hỏi đáp",
};

export interface ExpiryChoice {
  days: number | null;
  label: string;
}

export const EXPIRY_CHOICES: readonly ExpiryChoice[] = [
  { days: 7, label: "7 ngày" },
  { days: 30, label: "30 ngày" },
  { days: null, label: "Không hết hạn" },
];
export const DEFAULT_EXPIRY_DAYS = 30;

const SHARE_ERRORS: Readonly<Record<string, string>> = {
  quota: "Bạn đã có 100 link đang dùng. Thu hồi bớt link cũ để tạo link mới.",
  too_large: "Ghi chú quá lớn để chia sẻ (trên 4 MB). Thử bỏ lời chép.",
  not_found: "Link này không còn dùng được.",
};

/** The text for the `error` of a share procedure's answer ("" when the answer named none). */
export const shareErrorText = (code: string): string => entryOf(SHARE_ERRORS, code) ?? "Chưa chia sẻ được ghi chú này.";

/** The code a rejected command carries: its error text, or "" for anything that is not a text. */
export const rejectionCode = (error: unknown): string => (typeof error === "string" ? error : "");

/** The text for a sync or share command that was rejected with `error`: the sync card's words. */
export function runErrorText(error: unknown): string {
  const code = rejectionCode(error);
  if (code === "offline") return RUN_ERROR_OFFLINE;
  if (code === "signed_out" || code === "not_configured") return RUN_ERROR_SIGNED_OUT;
  return RUN_ERROR_SERVER;
}

export const NOT_A_SHARE_LINK_TEXT = `Đây không phải link chia sẻ Quorvane (${SHARE_HOST}/n/…).`;
export const COPY_FAILED_TEXT = "Không chép được link.";
export const SIGNED_OUT_SHARE_TEXT = "Hãy đăng nhập tài khoản Quorvane (góc trái dưới) để chia sẻ ghi chú.";
export const SIGNED_OUT_DEEP_LINK_TEXT = "Hãy đăng nhập tài khoản Quorvane (góc trái dưới) rồi bấm lại “Lưu vào Quorvane của tôi”.";
export const SAVED_SHARED_NOTE_TEXT = "Đã lưu vào Ghi chú.";
export const SAVED_LATER_TEXT = "Đã lưu vào tài khoản. Ghi chú sẽ hiện trong Ghi chú sau lần đồng bộ tới.";

const dayMonth = new Intl.DateTimeFormat("vi-VN", { day: "numeric", month: "numeric" });

// A date the backend sent that does not parse is shown as it came rather than failing the list.
function dayMonthText(iso: string): string {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? iso : dayMonth.format(date);
}

export interface ShareLinkRow {
  parts: readonly string[];
  views: number;
  expires_at: string | null;
  created_at: string;
}

/** The parts of a listed link by their labels; a part this page does not know shows as it is. */
export const rowPartsText = (row: ShareLinkRow): string => row.parts.map((p) => entryOf(SHARE_PART_LABELS, p) ?? p).join(" · ");

/** "Tạo 7/3 · 12 lượt xem · hết hạn 6/4", or "… · không hết hạn". */
export function rowMetaText(row: ShareLinkRow): string {
  const expiry = row.expires_at === null ? "không hết hạn" : `hết hạn ${dayMonthText(row.expires_at)}`;
  return `Tạo ${dayMonthText(row.created_at)} · ${row.views} lượt xem · ${expiry}`;
}
