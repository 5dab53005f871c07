/// <reference types="node" />
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PAUSED_CLASS, watchDecorations } from "./decoration-pause";

// The sheet as text (the test run stubs style sheet imports).
const decorations = readFileSync(join(process.cwd(), "src/themes/decorations.css"), "utf8");

// The page's own visibility and focus, as the web view reports them.
let hidden = false;
let focused = true;
let stop: (() => void) | undefined;
const root = document.documentElement;
const paused = () => root.classList.contains(PAUSED_CLASS);

beforeEach(() => {
  vi.useFakeTimers();
  hidden = false;
  focused = true;
  vi.spyOn(document, "visibilityState", "get").mockImplementation(() => (hidden ? "hidden" : "visible"));
  vi.spyOn(document, "hasFocus").mockImplementation(() => focused);
});
afterEach(() => {
  stop?.();
  stop = undefined;
  vi.useRealTimers();
});

function become(state: { hidden?: boolean; focused?: boolean }) {
  if (state.hidden !== undefined) {
    hidden = state.hidden;
    document.dispatchEvent(new Event("visibilitychange"));
  }
  if (state.focused !== undefined) {
    focused = state.focused;
    window.dispatchEvent(new Event(focused ? "focus" : "blur"));
  }
}

describe("decorations rest while nobody sees them", () => {
  it("pause at once when the page is hidden and move again when it shows", () => {
    stop = watchDecorations(root, document, 8000);
    expect(paused()).toBe(false);
    become({ hidden: true });
    expect(paused()).toBe(true);
    become({ hidden: false });
    expect(paused()).toBe(false);
  });

  it("pause only after the window has been without focus for a while", () => {
    stop = watchDecorations(root, document, 8000);
    become({ focused: false });
    vi.advanceTimersByTime(7000);
    expect(paused()).toBe(false);
    become({ focused: true });
    vi.advanceTimersByTime(5000);
    expect(paused()).toBe(false); // the focus came back in time: the wait starts over
    become({ focused: false });
    vi.advanceTimersByTime(8000);
    expect(paused()).toBe(true);
    become({ focused: true });
    expect(paused()).toBe(false);
  });

  it("a page that starts without focus pauses after the wait; stopping the watch resumes", () => {
    focused = false;
    stop = watchDecorations(root, document, 8000);
    vi.advanceTimersByTime(8000);
    expect(paused()).toBe(true);
    stop();
    stop = undefined;
    expect(paused()).toBe(false);
  });
});

describe("the decoration style sheet", () => {
  const keyframes = () => {
    const blocks: Record<string, string> = {};
    for (const m of decorations.matchAll(/@keyframes\s+([\w-]+)\s*\{((?:[^{}]*\{[^{}]*\})*[^{}]*)\}/g)) blocks[m[1]] = m[2];
    return blocks;
  };

  it("animates transform and opacity, and the snow's tile positions", () => {
    const found = keyframes();
    expect(Object.keys(found).length).toBeGreaterThan(3);
    for (const [name, body] of Object.entries(found)) {
      const allowed = ["animation-timing-function", ...(name === "drift" ? ["background-position"] : ["transform", "opacity"])];
      const properties = [...body.matchAll(/([\w-]+)\s*:/g)].map((m) => m[1]);
      for (const p of properties) expect(allowed, `@keyframes ${name} animates ${p}`).toContain(p);
    }
  });

  // Each frame in which anything moves costs the web view a whole frame without a GPU, so no
  // decoration moves smoothly: every span between two key frames runs in steps().
  it("steps every animation instead of moving it every frame", () => {
    const shorthands = [...decorations.matchAll(/animation:\s*([^;]+);/g)].map((m) => m[1]).filter((v) => !v.includes("none"));
    const found = keyframes();
    let checked = 0;
    for (const value of shorthands) {
      for (const part of value.split(",")) {
        const name = part.trim().split(/\s+/).find((word) => word in found)!;
        expect(name, part).toBeDefined();
        const frames = [...found[name].matchAll(/\{([^{}]*)\}/g)].map((m) => m[1]);
        const stepped = part.includes("steps(") || frames.slice(0, -1).every((f) => /animation-timing-function:\s*steps\(/.test(f));
        expect(stepped, `${part.trim()} moves every frame`).toBe(true);
        checked++;
      }
    }
    for (const m of decorations.matchAll(/animation-timing-function:\s*([^;]+);/g)) expect(m[1]).toMatch(/^steps\(\d+\)$/);
    expect(checked).toBeGreaterThan(6);
  });

  it("blurs nothing while drawing: soft shapes are gradients painted once", () => {
    expect(decorations).not.toMatch(/(?<!backdrop-)filter\s*:\s*blur/);
  });

  it("pauses every decoration animation, pseudo-layers included, under the pause class", () => {
    const rule = decorations.slice(decorations.indexOf(`.${PAUSED_CLASS}`));
    const block = rule.slice(0, rule.indexOf("}"));
    for (const selector of [".atmosphere::before", ".atmosphere::after", ".orb", ".sleigh"]) expect(block).toContain(selector);
    expect(block).toMatch(/animation-play-state:\s*paused/);
  });
});
