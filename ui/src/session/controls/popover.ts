// Where a menu's popover goes: 8 px under its button, left-aligned with it, kept inside the window.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";

export const POPOVER_GAP = 8;
export const POPOVER_MARGIN = 8;
/** The popover's width (320 px) plus the margin it keeps from the window's right edge. */
export const POPOVER_RESERVE = 328;

export interface PopoverPlace {
  top: number;
  left: number;
}

/** The popover's place for a button's box in a window this wide; the left margin wins in a narrow window. */
export function popoverPlacement(button: { left: number; bottom: number }, windowWidth: number): PopoverPlace {
  return {
    top: button.bottom + POPOVER_GAP,
    left: Math.max(POPOVER_MARGIN, Math.min(button.left, windowWidth - POPOVER_RESERVE)),
  };
}

export interface Popover {
  open: boolean;
  place: PopoverPlace;
  toggle(): void;
  close(): void;
  buttonRef: RefObject<HTMLButtonElement | null>;
  panelRef: RefObject<HTMLDivElement | null>;
}

/** A popover's state: closed by a press outside it and its button or by Escape; placed again on resize and scroll. */
export function usePopover(): Popover {
  const [open, setOpen] = useState(false);
  const [place, setPlace] = useState<PopoverPlace>({ top: 0, left: POPOVER_MARGIN });
  const buttonRef = useRef<HTMLButtonElement | null>(null);
  const panelRef = useRef<HTMLDivElement | null>(null);

  const replace = useCallback(() => {
    const button = buttonRef.current;
    if (button) setPlace(popoverPlacement(button.getBoundingClientRect(), window.innerWidth));
  }, []);

  useLayoutEffect(() => {
    if (open) replace();
  }, [open, replace]);

  useEffect(() => {
    if (!open) return;
    const press = (e: PointerEvent | MouseEvent) => {
      const target = e.target as Node | null;
      if (target && (panelRef.current?.contains(target) || buttonRef.current?.contains(target))) return;
      setOpen(false);
    };
    const key = (e: KeyboardEvent) => {
      if (e.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", press);
    document.addEventListener("keydown", key);
    window.addEventListener("resize", replace);
    // Any scrolling ancestor moves the button.
    window.addEventListener("scroll", replace, true);
    return () => {
      document.removeEventListener("pointerdown", press);
      document.removeEventListener("keydown", key);
      window.removeEventListener("resize", replace);
      window.removeEventListener("scroll", replace, true);
    };
  }, [open, replace]);

  return {
    open,
    place,
    toggle: useCallback(() => setOpen((o) => !o), []),
    close: useCallback(() => setOpen(false), []),
    buttonRef,
    panelRef,
  };
}
