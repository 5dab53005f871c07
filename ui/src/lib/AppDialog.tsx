import { useEffect, useRef, type FormEvent, type ReactNode } from "react";
import { createPortal } from "react-dom";

interface Props {
  /** The dialog's accessible name. */
  label: string;
  onClose(): void;
  /** Makes the dialog a form (submitted by its submit button or Enter). */
  onSubmit?(event: FormEvent<HTMLFormElement>): void;
  className?: string;
  children: ReactNode;
}

/**
 * The page's modal dialog: a dimmed backdrop over the whole window around a centred panel. It is
 * drawn at the document's root, because an ancestor with a filter, transform or backdrop blur
 * (the glass sidebar) would otherwise become the box its fixed backdrop is placed in. A press on
 * the backdrop itself or the Escape key closes it.
 */
export default function AppDialog({ label, onClose, onSubmit, className, children }: Props) {
  const close = useRef(onClose);
  useEffect(() => {
    close.current = onClose;
  });

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      e.preventDefault();
      close.current();
    };
    document.addEventListener("keydown", key);
    return () => document.removeEventListener("keydown", key);
  }, []);

  const panel = {
    className: className ? `app-dialog ${className}` : "app-dialog",
    role: "dialog",
    "aria-modal": true,
    "aria-label": label,
  } as const;

  return createPortal(
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      {onSubmit ? (
        // The page checks its own fields and words its own errors: no browser validation bubbles.
        <form {...panel} noValidate onSubmit={onSubmit}>
          {children}
        </form>
      ) : (
        <div {...panel}>{children}</div>
      )}
    </div>,
    document.body,
  );
}
