// The six themes of the main window, in the order the sidebar's theme button cycles through them,
// and the start-up choice with its one-time switch to the Christmas theme.
import { Fish, Moon, NotebookPen, Sparkles, Sun, TreePine, type LucideIcon } from "lucide-react";
import { readKey, writeKey } from "../lib/storage";

export type ThemeId = "light" | "night" | "dark-gradient" | "paper" | "ocean" | "noel";

export interface Theme {
  id: ThemeId;
  label: string;
  icon: LucideIcon;
  scheme: "light" | "dark";
  hint: string;
}

export const THEMES: readonly Theme[] = [
  { id: "light", label: "Sáng", icon: Sun, scheme: "light", hint: "Nền trắng hồng, ánh xanh băng và kính lavender." },
  { id: "night", label: "Tối", icon: Moon, scheme: "dark", hint: "Đêm chàm tím, ánh xanh hồng, kính mờ, điểm nhấn xanh dương." },
  { id: "dark-gradient", label: "Vũ trụ", icon: Sparkles, scheme: "dark", hint: "Không gian vũ trụ: tinh vân, sao và thiên thạch." },
  { id: "paper", label: "Giấy", icon: NotebookPen, scheme: "light", hint: "Giấy ngà chấm lưới, chữ màu mực." },
  { id: "ocean", label: "Đại dương", icon: Fish, scheme: "light", hint: "Nước biển ngọc, kính mờ và điểm nhấn san hô." },
  { id: "noel", label: "Giáng sinh", icon: TreePine, scheme: "dark", hint: "Rừng thông đêm đông, đom đóm vàng và tuyết rơi nhẹ." },
];

export const DEFAULT_THEME: ThemeId = "noel";
export const THEME_KEY = "theme";
export const NOEL_SWITCH_KEY = "noelSwitched2026";

export const isThemeId = (value: string | null): value is ThemeId => THEMES.some((t) => t.id === value);
export const themeById = (id: ThemeId): Theme => THEMES.find((t) => t.id === id)!;

export function nextTheme(id: ThemeId): ThemeId {
  const at = THEMES.findIndex((t) => t.id === id);
  return THEMES[(at + 1) % THEMES.length].id;
}

export interface StartTheme {
  theme: ThemeId;
  /** The theme in use before the one-time switch; while set and the theme is "noel", the banner shows. */
  before: ThemeId | null;
  /** Whether `theme` held anything when the page started (the what's-new first-start test). */
  hadStoredTheme: boolean;
}

function noelSwitch(): ThemeId | null {
  try {
    const storage = window.localStorage;
    if (storage.getItem(NOEL_SWITCH_KEY) !== null) return null;
    storage.setItem(NOEL_SWITCH_KEY, "1");
    const stored = storage.getItem(THEME_KEY);
    return isThemeId(stored) && stored !== "noel" ? stored : null;
  } catch {
    return null; // any storage failure means no switch
  }
}

/** Runs once when the main window's page starts, before anything is drawn. */
export function startTheme(): StartTheme {
  const stored = readKey(THEME_KEY);
  const before = noelSwitch();
  if (before) return { theme: "noel", before, hadStoredTheme: stored !== null };
  return { theme: isThemeId(stored) ? stored : DEFAULT_THEME, before: null, hadStoredTheme: stored !== null };
}

let pageStart: StartTheme | undefined;

/** The start theme of this page load: computed on first use, so the one-time switch runs once. */
export const pageStartTheme = (): StartTheme => (pageStart ??= startTheme());

export function applyTheme(id: ThemeId, root: HTMLElement = document.documentElement): void {
  root.setAttribute("data-theme", id);
  writeKey(THEME_KEY, id);
}
