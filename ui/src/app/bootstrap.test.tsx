import { act } from "react";
import type { Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeShell, type FakeShell } from "../shell/fake-shell";

declare global {
  var IS_REACT_ACT_ENVIRONMENT: boolean;
}
globalThis.IS_REACT_ACT_ENVIRONMENT = true;

const OUTSIDE = "Hãy mở ứng dụng Quorvane để sử dụng";

let fake: FakeShell | undefined;
let root: Root | undefined;

beforeEach(() => {
  localStorage.clear();
  const html = document.documentElement;
  html.className = "";
  html.removeAttribute("data-theme");
  document.body.innerHTML = '<div id="root"></div>';
});

afterEach(() => {
  act(() => root?.unmount());
  root = undefined;
  fake?.uninstall();
  fake = undefined;
});

// The page script runs once per load, so each case loads it afresh.
async function loadPage(): Promise<HTMLElement> {
  vi.resetModules();
  const { bootstrap } = await import("./bootstrap");
  await act(async () => {
    root = bootstrap(document);
  });
  return document.getElementById("root")!;
}

describe("page bootstrap", () => {
  it("renders the island app, dark, in the window labelled island", async () => {
    fake = installFakeShell("island");
    const container = await loadPage();
    const html = document.documentElement;
    expect([...html.classList].sort()).toEqual(["desktop-host", "island-host"]);
    expect(html.getAttribute("data-theme")).toBe("dark");
    expect(container.textContent).toBe("");
    expect(fake.calls).toEqual([]);
    expect(localStorage.getItem("theme")).toBeNull();
    expect(fake.ops.map((o) => o.name)).not.toContain("updater.check");
  });

  it("renders the frame in the main window, without the outside-the-app text", async () => {
    fake = installFakeShell("main");
    const container = await loadPage();
    const html = document.documentElement;
    expect([...html.classList]).toEqual(["desktop-host"]);
    expect(html.getAttribute("data-theme")).toBe("noel");
    expect(container.querySelector(".brand-name")?.textContent).toBe("Quorvane");
    expect(container.textContent).not.toContain(OUTSIDE);
    expect(fake.calls.map((c) => c.command)).toContain("load_notes");
  });

  it("puts the stored theme on the root before React draws anything", async () => {
    fake = installFakeShell("main");
    localStorage.setItem("theme", "ocean");
    localStorage.setItem("noelSwitched2026", "1");
    vi.resetModules();
    const { bootstrap } = await import("./bootstrap");
    const container = document.getElementById("root")!;
    let themeBeforeDrawing: string | null = null;
    await act(async () => {
      root = bootstrap(document);
      expect(container.childNodes).toHaveLength(0); // React has drawn nothing yet
      themeBeforeDrawing = document.documentElement.getAttribute("data-theme");
    });
    expect(themeBeforeDrawing).toBe("ocean");
    expect(container.querySelector(".brand-name")).not.toBeNull();
    expect(localStorage.getItem("theme")).toBe("ocean");
  });

  it("renders the frame with the outside-the-app text in a plain browser", async () => {
    const container = await loadPage();
    expect(document.documentElement.classList).toHaveLength(0);
    expect(container.querySelector(".brand-name")?.textContent).toBe("Quorvane");
    expect(container.querySelector('[role="status"]')?.textContent).toBe(OUTSIDE);
  });
});
