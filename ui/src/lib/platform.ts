// What the page knows of the machine it runs on.

export function isMac(): boolean {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  const text = nav?.platform || nav?.userAgent || "";
  return text.includes("Mac");
}

/** The island's hot key as the interface shows it. */
export const islandHotKeyLabel = (): string => (isMac() ? "⌥Space" : "Ctrl+Shift+Space");

/** The product web site: support page, news list and share links. */
export const SITE_ORIGIN = "https://quorvane.app";
