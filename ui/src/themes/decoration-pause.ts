// The themed decorations cost CPU on every frame they move, so they rest while nobody can see
// them: at once when the page is hidden (window minimised or covered whole, as the web view tells
// it), and after a while without focus (the user is working in another window).

export const PAUSED_CLASS = "decorations-paused";
/** How long the window may stay without focus before the decorations rest. */
export const UNFOCUSED_DELAY_MS = 8000;

/** Keeps the root's pause class in step with the page's visibility and focus; returns a stop. */
export function watchDecorations(
  root: HTMLElement = document.documentElement,
  doc: Document = document,
  delayMs: number = UNFOCUSED_DELAY_MS,
): () => void {
  const win = doc.defaultView ?? window;
  let timer: ReturnType<typeof setTimeout> | undefined;

  const set = (paused: boolean) => root.classList.toggle(PAUSED_CLASS, paused);
  const update = () => {
    clearTimeout(timer);
    timer = undefined;
    if (doc.visibilityState === "hidden") return set(true);
    if (doc.hasFocus()) return set(false);
    timer = setTimeout(() => set(true), delayMs);
  };

  doc.addEventListener("visibilitychange", update);
  win.addEventListener("focus", update);
  win.addEventListener("blur", update);
  update();
  return () => {
    clearTimeout(timer);
    doc.removeEventListener("visibilitychange", update);
    win.removeEventListener("focus", update);
    win.removeEventListener("blur", update);
    set(false);
  };
}
