// Shared by the page tests: a fresh page load (module state included) with a fake shell.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import type { ReactElement } from "react";
import { vi } from "vitest";
import { installFakeShell, settle, type FakeShell } from "./shell/fake-shell";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

export interface Mounted {
  container: HTMLElement;
  root: Root;
  unmount(): void;
}

/** Installs the shell (unless `plain`) and re-imports the page's modules, as a page load does. */
export async function freshPage(plain = false): Promise<FakeShell | undefined> {
  vi.resetModules();
  delete window.__QUORVANE__;
  return plain ? undefined : installFakeShell("main");
}

export async function mount(element: ReactElement): Promise<Mounted> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  await act(async () => {
    root.render(element);
    await settle();
  });
  return {
    container,
    root,
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}

export async function flush(): Promise<void> {
  await act(async () => {
    await settle();
    await settle();
  });
}

export async function click(el: Element | null | undefined): Promise<void> {
  if (!el) throw new Error("nothing to click");
  await act(async () => {
    (el as HTMLElement).click();
    await settle();
  });
}

export function byText<T extends Element = HTMLElement>(root: ParentNode, selector: string, text: string): T | undefined {
  return [...root.querySelectorAll<T>(selector)].find((e) => e.textContent?.trim() === text);
}

/** Sets an input's value the way React notices, then submits its form. */
export async function typeAndSubmit(input: HTMLInputElement, value: string): Promise<void> {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await act(async () => {
    input.form!.requestSubmit();
    await settle();
  });
}

// The session model and transcript records of the page tests, for the features that show them.
export { block, entry, interim, testModel } from "./session/test-session";
