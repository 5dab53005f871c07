// The page-side interface that the native shell injects into its own pages.
// It is absent when the bundle is opened in a plain browser.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

/** A per-call progress channel; passed as a command argument, it serialises to "__CHANNEL__:<id>". */
export interface ShellChannel<T = unknown> {
  id: number;
  onmessage: (item: T) => void;
  toJSON(): string;
}

export interface QuorvaneShell {
  /** The window's label: "main" or "island". */
  label: string;
  /** Rejects with the command's error text. */
  invoke(command: string, args: object): Promise<unknown>;
  listen(event: string, handler: (e: ShellEvent) => void): Promise<() => void>;
  /** Sends to every window. */
  emit(event: string, payload?: unknown): Promise<void>;
  emitTo(label: string, event: string, payload?: unknown): Promise<void>;
  /** The shell's own operations, e.g. op("app.version"). */
  op(name: string, args?: object): Promise<unknown>;
  Channel: new () => ShellChannel;
}

declare global {
  interface Window {
    __QUORVANE__?: QuorvaneShell;
  }
}

/** The shell object of this page, or undefined outside the application. */
export function currentShell(): QuorvaneShell | undefined {
  return typeof window === "undefined" ? undefined : window.__QUORVANE__;
}
