import { useCallback, useLayoutEffect, useState } from "react";
import { applyTheme, nextTheme, type StartTheme, type ThemeId } from "./themes";

export interface ThemeState {
  theme: ThemeId;
  setTheme(id: ThemeId): void;
  toggleTheme(): void;
  /** The theme to go back to from the Christmas banner, while the banner shows. */
  bannerTheme: ThemeId | null;
  dismissBanner(): void;
}

/**
 * The frame's theme: applied on every change (and once at start; the bootstrap has already put the
 * start theme on the root before the first drawing). A layout effect, so a change is on the root
 * before the browser paints the frame that shows it.
 */
export function useTheme(start: StartTheme): ThemeState {
  const [theme, setThemeState] = useState<ThemeId>(start.theme);
  const [before, setBefore] = useState<ThemeId | null>(start.before);

  useLayoutEffect(() => {
    // Only a theme the root does not carry yet is applied and stored: at start the bootstrap has
    // done both, and storing its start theme again here could undo a change made meanwhile.
    if (document.documentElement.getAttribute("data-theme") !== theme) applyTheme(theme);
    // Leaving "noel" drops the banner for the rest of the run.
    if (theme !== "noel") setBefore(null);
  }, [theme]);

  const setTheme = useCallback((id: ThemeId) => setThemeState(id), []);
  const toggleTheme = useCallback(() => setThemeState((t) => nextTheme(t)), []);
  const dismissBanner = useCallback(() => setBefore(null), []);

  return { theme, setTheme, toggleTheme, bannerTheme: theme === "noel" ? before : null, dismissBanner };
}
