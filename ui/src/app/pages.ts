// The page keys: the workspace pages in sidebar order. Features that name a page import them from
// here, a module that imports no feature.
import { AudioLines, BookOpen, FileAudio, Grid2x2, MonitorPlay, Settings, type LucideIcon } from "lucide-react";

export type PageKey = "home" | "notes" | "translate" | "watch" | "file" | "settings";

export interface WorkspacePage {
  key: PageKey;
  label: string;
  icon: LucideIcon;
}

export const WORKSPACE_PAGES: readonly WorkspacePage[] = [
  { key: "home", label: "Trang chủ", icon: Grid2x2 },
  { key: "notes", label: "Ghi chú", icon: BookOpen },
  { key: "translate", label: "Phiên dịch", icon: AudioLines },
  { key: "watch", label: "Xem video", icon: MonitorPlay },
  { key: "file", label: "Dịch file · link", icon: FileAudio },
  { key: "settings", label: "Cài đặt", icon: Settings },
];

const OWN_PAGES = new Set<string>(["home", "notes", "translate", "watch", "file"]);

/** Any key other than the first five shows the settings page. */
export const shownPage = (key: string): PageKey => (OWN_PAGES.has(key) ? (key as PageKey) : "settings");
