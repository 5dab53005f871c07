// Rendering for the tests of the sync and share pieces, which run on fake timers: every step lets
// the due timers and the pending promise callbacks run inside `act`.
import { act, type ReactElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { vi } from "vitest";

export interface Rendered {
  container: HTMLElement;
  root: Root;
  rerender(element: ReactElement): Promise<void>;
  unmount(): void;
}

/** Lets `ms` of fake time pass, with every promise callback in between. */
export const tick = (ms = 0): Promise<void> => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

export async function render(element: ReactElement): Promise<Rendered> {
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  await act(async () => {
    root.render(element);
    await vi.advanceTimersByTimeAsync(0);
  });
  return {
    container,
    root,
    async rerender(next) {
      await act(async () => void root.render(next));
      await tick();
    },
    unmount: () => {
      act(() => root.unmount());
      container.remove();
    },
  };
}

export async function press(el: Element | null | undefined): Promise<void> {
  if (!el) throw new Error("nothing to press");
  await act(async () => void (el as HTMLElement).click());
  await tick();
}

/** A press somewhere else on the page. */
export const pressOutside = () => act(async () => void document.body.dispatchEvent(new Event("pointerdown", { bubbles: true })));

export const pressKey = (key: string) =>
  act(async () => void document.body.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true })));

/** Types into a text field the way React notices. */
export async function typeInto(input: HTMLInputElement, value: string): Promise<void> {
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export const byText = <T extends Element = HTMLElement>(root: ParentNode, selector: string, text: string): T | undefined =>
  [...root.querySelectorAll<T>(selector)].find((e) => e.textContent?.trim() === text);
