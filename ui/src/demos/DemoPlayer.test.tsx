import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { byText, freshPage, type Mounted } from "../test-support";
import { createRoot } from "react-dom/client";

const STEPS = ["một", "hai", "ba", "bốn"];
let page: Mounted | undefined;
let played: { at: number; kind: string }[] = [];

// A stand-in for the audio context: records each sound when its oscillator starts.
class FakeAudioContext {
  currentTime = 0;
  destination = {};
  createOscillator() {
    const osc = {
      type: "",
      frequency: { setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined },
      connect: (g: unknown) => g,
      start: () => played.push({ at: Date.now(), kind: osc.type === "sine" ? "pop" : "click" }),
      stop: () => undefined,
    };
    return osc;
  }
  createGain() {
    return { gain: { setValueAtTime: () => undefined, exponentialRampToValueAtTime: () => undefined }, connect: (d: unknown) => d };
  }
}

async function player(scene: "ask" | "browser" | "meeting", steps = STEPS) {
  const { default: DemoPlayer } = await import("./DemoPlayer");
  const container = document.createElement("div");
  document.body.appendChild(container);
  const root = createRoot(container);
  act(() => root.render(<DemoPlayer scene={scene} steps={steps} />));
  page = { container, root, unmount: () => act(() => root.unmount()) };
  return container;
}
const current = () => page!.container.querySelector(".demo-steps li.current")?.textContent;
// Effects run when an act ends, so time moves in pieces no longer than one step: each step's timer
// is in place before the clock reaches it.
const advance = (ms: number) => {
  for (let left = ms; left > 0; left -= Math.min(left, 100)) act(() => vi.advanceTimersByTime(Math.min(left, 100)));
};
const sounds = (from: number) => played.filter((p) => p.at >= from).map((p) => p.kind);

beforeEach(async () => {
  localStorage.clear();
  played = [];
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "Date"] });
  vi.stubGlobal("AudioContext", FakeAudioContext);
  await freshPage(true);
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("demo player", () => {
  it("starts blank, plays every step for 3600 ms, then clears and starts over", async () => {
    await player("ask");
    expect(current()).toBeUndefined();
    advance(40); // two display frames
    expect(current()).toBe("1một");
    const start = Date.now();
    advance(3600 * 4 - 1);
    expect(current()).toBe("4bốn");
    advance(1);
    expect(current()).toBeUndefined();
    advance(40);
    expect(current()).toBe("1một");
    // ask: a click at 1.6 s and a pop at 1.4 s in step 0, a pop at 1.6 s in step 1, none in step 2,
    // a click at 0.9 s and a pop at 1.3 s in step 3, then step 0 again.
    expect(sounds(start)).toEqual(["pop", "click", "pop", "click", "pop"]);
  });

  it("a press on the third step shows it at once with its sounds; the fourth follows 3600 ms later", async () => {
    await player("browser", ["a", "b", "c"]);
    advance(40);
    advance(500);
    const pressed = Date.now();
    await act(async () => byText<HTMLButtonElement>(page!.container, ".demo-steps button", "3c")!.click());
    expect(current()).toBe("3c");
    advance(3599);
    expect(current()).toBe("3c");
    // browser step 2: a click at 0.8 s and a pop at 1.2 s
    expect(sounds(pressed)).toEqual(["click", "pop"]);
    advance(1);
    expect(current()).toBeUndefined();
  });

  it("the browser scene pops when the extension connects, 2.5 s into step 1", async () => {
    await player("browser", ["a", "b", "c"]);
    while (current() !== "2b") advance(1);
    const stepStart = Date.now();
    advance(2499);
    const before = played.length;
    advance(1);
    expect(played.length).toBe(before + 1);
    expect(played[played.length - 1]).toEqual({ at: stepStart + 2500, kind: "pop" });
  });

  it("sound off is shared, remembered across a restart, and silences the demo", async () => {
    await player("meeting", ["a", "b", "c"]);
    const button = page!.container.querySelector<HTMLButtonElement>(".demo-sound")!;
    expect(button.getAttribute("aria-label")).toBe("Tắt âm thanh");
    await act(async () => button.click());
    expect(localStorage.getItem("featureDemoSound")).toBe("0");
    expect(button.getAttribute("aria-label")).toBe("Bật âm thanh");
    expect(button.getAttribute("aria-pressed")).toBe("false");
    page!.unmount();
    await freshPage(true); // a restart
    await player("meeting", ["a", "b", "c"]);
    expect(page!.container.querySelector(".demo-sound")?.getAttribute("aria-label")).toBe("Bật âm thanh");
    advance(40 + 3600 * 3);
    expect(played).toEqual([]);
  });

  it("closing during a step cancels its pending sounds", async () => {
    await player("ask");
    advance(40 + 1000);
    page!.unmount();
    page = undefined;
    advance(10_000);
    expect(played).toEqual([]);
  });
});
