// The small panels of the note header close on a press outside them and their button, and on Escape.
import { useEffect, useRef, type RefObject } from "react";

export function useDismiss(open: boolean, inside: RefObject<HTMLElement | null>[], close: () => void): void {
  const latest = useRef({ inside, close });
  useEffect(() => {
    latest.current = { inside, close };
  });
  useEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent) => {
      const target = e.target as Node | null;
      if (target && latest.current.inside.some((r) => r.current?.contains(target))) return;
      latest.current.close();
    };
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      latest.current.close();
    };
    document.addEventListener("pointerdown", press, true);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("keydown", key);
    };
  }, [open]);
}
