import { useCallback, useEffect, useState } from "react";
import { applyTheme, nextTheme, type StartTheme, type ThemeId } from "./themes";

export interface ThemeState {
  theme: ThemeId;
  setTheme(id: ThemeId): void;
  toggleTheme(): void;
  /** The theme to go back to from the Christmas banner, while the banner shows. */
  bannerTheme: ThemeId | null;
  dismissBanner(): void;
}

/** The frame's theme: applied on every change (and once at start). */
export function useTheme(start: StartTheme): ThemeState {
  const [theme, setThemeState] = useState<ThemeId>(start.theme);
  const [before, setBefore] = useState<ThemeId | null>(start.before);

  useEffect(() => {
    applyTheme(theme);
    // Leaving "noel" drops the banner for the rest of the run.
    if (theme !== "noel") setBefore(null);
  }, [theme]);

  const setTheme = useCallback((id: ThemeId) => setThemeState(id), []);
  const toggleTheme = useCallback(() => setThemeState((t) => nextTheme(t)), []);
  const dismissBanner = useCallback(() => setBefore(null), []);

  return { theme, setTheme, toggleTheme, bannerTheme: theme === "noel" ? before : null, dismissBanner };
}
