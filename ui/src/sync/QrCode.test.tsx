import qrcode from "qrcode-generator";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import QrCode from "./QrCode";
import { render, type Rendered } from "./test-render";

let shown: Rendered | undefined;
beforeEach(() => void vi.useFakeTimers());
afterEach(() => {
  shown?.unmount();
  shown = undefined;
  vi.useRealTimers();
});

/** The dark modules the generator itself gives for the text, as "column,row". */
function generatorModules(text: string) {
  const code = qrcode(0, "M");
  code.addData(text);
  code.make();
  const n = code.getModuleCount();
  const dark = new Set<string>();
  for (let row = 0; row < n; row++) for (let column = 0; column < n; column++) if (code.isDark(row, column)) dark.add(`${column},${row}`);
  return { n, dark };
}

describe("QR code", () => {
  it.each([
    ["a share address", "https://quorvane.app/n/abcdefghijklmnopqrstuv", 176],
    ["a longer text", `https://quorvane.app/n/${"x".repeat(120)}`, 148],
  ])("draws every dark module of %s, and only those, inside a quiet zone of two", async (_what, text, size) => {
    shown = await render(<QrCode text={text} size={size === 176 ? undefined : size} />);
    const svg = shown.container.querySelector("svg")!;
    expect(svg.getAttribute("role")).toBe("img");
    expect(svg.getAttribute("aria-label")).toBe("Mã QR của link");
    expect(svg.getAttribute("width")).toBe(String(size));
    expect(svg.getAttribute("height")).toBe(String(size));
    expect(svg.getAttribute("shape-rendering")).toBe("crispEdges");

    const { n, dark } = generatorModules(text);
    expect(svg.getAttribute("viewBox")).toBe(`0 0 ${n + 4} ${n + 4}`);
    const [background, ...squares] = [...svg.querySelectorAll("rect")];
    expect([background.getAttribute("width"), background.getAttribute("height"), background.getAttribute("fill")]).toEqual([
      String(n + 4),
      String(n + 4),
      "#fff",
    ]);
    for (const s of squares) {
      expect([s.getAttribute("width"), s.getAttribute("height"), s.getAttribute("fill")]).toEqual(["1", "1", "#000"]);
    }
    const drawn = new Set(squares.map((s) => `${Number(s.getAttribute("x")) - 2},${Number(s.getAttribute("y")) - 2}`));
    expect(drawn.size).toBe(squares.length);
    expect(drawn).toEqual(dark);
  });

  it("draws a different code for a different token", async () => {
    shown = await render(<QrCode text="https://quorvane.app/n/abcdefghijklmnopqrstuv" />);
    const first = shown.container.innerHTML;
    await shown.rerender(<QrCode text="https://quorvane.app/n/abcdefghijklmnopqrstuw" />);
    expect(shown.container.innerHTML).not.toBe(first);
  });
});
