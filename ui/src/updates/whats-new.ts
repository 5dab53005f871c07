// The what's-new entries of this version and the set of entries the user has seen.
import { Link2, Video, type LucideIcon } from "lucide-react";
import type { PageKey } from "../app/pages";
import { SITE_ORIGIN } from "../lib/platform";
import { readKey, writeKey } from "../lib/storage";
import { THEME_KEY } from "../themes/themes";

export interface WhatsNewEntry {
  id: string;
  icon: LucideIcon;
  title: string;
  text: string;
  page?: PageKey;
}

const shareHost = new URL(SITE_ORIGIN).host;

export const WHATS_NEW: readonly WhatsNewEntry[] = [
  {
    id: "0.8.56-share-save",
    icon: Link2,
    title: "Lưu ghi chú được chia sẻ",
    text: `Mở link ${shareHost}/n/… người khác gửi, bấm Lưu vào Quorvane của tôi: Quorvane mở lên và lưu ghi chú đó vào Ghi chú của bạn.`,
    page: "notes",
  },
  {
    id: "0.8.56-douyin",
    icon: Video,
    title: "Lồng tiếng Douyin liền mạch hơn",
    text: "Video Douyin được giữ lại (phát rất chậm, tắt tiếng) trong lúc dịch những câu đầu, và câu bị phụ đề cắt đôi được đọc thành một câu. Hãy cập nhật tiện ích Quorvane lên bản 0.1.14.",
  },
];

export const READ_KEY = "whatsNewRead";
export const SEEN_KEY = "whatsNewSeen";
const SEEN_VERSION = "0.8.56";

/** Computed once when the page starts, before the frame writes `theme`. */
export function initialReadSet(hadStoredTheme: boolean): Set<string> {
  const stored = readKey(READ_KEY);
  if (stored !== null) {
    try {
      const list: unknown = JSON.parse(stored);
      if (Array.isArray(list)) return new Set(list.filter((x): x is string => typeof x === "string"));
    } catch {
      // not valid JSON: as if absent
    }
  }
  const allRead = !hadStoredTheme || readKey(SEEN_KEY) === SEEN_VERSION;
  return new Set(allRead ? WHATS_NEW.map((e) => e.id) : []);
}

let pageReadSet: Set<string> | undefined;

/** The page's read set: computed by the frame at start, shared by every what's-new button. */
export function readSetOfPage(hadStoredTheme = readKey(THEME_KEY) !== null): Set<string> {
  pageReadSet ??= initialReadSet(hadStoredTheme);
  return pageReadSet;
}

export const storeReadSet = (read: Set<string>) => writeKey(READ_KEY, JSON.stringify([...read]));

export const NEWS_URL = `${SITE_ORIGIN}/blog/?${new URLSearchParams({ tag: "news" })}`;
