/// <reference types="node" />
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../test-support";
import css from "./tokens.css?raw";

// Every style sheet of the page, read as text (the test run stubs style sheet imports).
const SRC = join(process.cwd(), "src");
const SHEETS = readdirSync(SRC, { recursive: true, encoding: "utf8" })
  .filter((f) => f.endsWith(".css"))
  .map((f) => readFileSync(join(SRC, f), "utf8"));

let fake: FakeShell | undefined;
let page: Mounted | undefined;

async function start(): Promise<Mounted> {
  fake = await freshPage();
  fake!.respond("load_notes", () => ({ notes: [], groups: [] }));
  fake!.respond("load_draft", () => null);
  fake!.respond("save_notes", () => null);
  const { default: AppFrame } = await import("../app/AppFrame");
  page = await mount(<AppFrame />);
  await flush();
  return page;
}
const restart = async () => {
  page?.unmount();
  return start();
};
const banner = () => page!.container.querySelector(".noel-banner");
const theme = () => document.documentElement.getAttribute("data-theme");

beforeEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute("data-theme");
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
});

describe("themes at start", () => {
  it("a fresh machine starts in noel without the banner", async () => {
    await start();
    expect(theme()).toBe("noel");
    expect(localStorage.getItem("noelSwitched2026")).toBe("1");
    expect(localStorage.getItem("theme")).toBe("noel");
    expect(banner()).toBeNull();
  });

  it("switches a paper machine to noel once, with the way back", async () => {
    localStorage.setItem("theme", "paper");
    await start();
    expect(theme()).toBe("noel");
    expect(banner()?.getAttribute("role")).toBe("status");
    expect(banner()?.textContent).toContain("Đã bật giao diện Giáng sinh. Đổi lại bất cứ lúc nào trong Cài đặt → Giao diện.");
    await click(byText(banner()!, "button", "Về giao diện cũ"));
    expect(theme()).toBe("paper");
    expect(localStorage.getItem("theme")).toBe("paper");
    expect(banner()).toBeNull();
    await restart();
    expect(theme()).toBe("paper");
    expect(banner()).toBeNull();
  });

  it("a stored noel, an unknown theme or a broken store show no banner", async () => {
    for (const stored of ["noel", "dark"]) {
      localStorage.clear();
      localStorage.setItem("theme", stored);
      await restart();
      expect(theme()).toBe("noel");
      expect(banner()).toBeNull();
    }
  });

  it("choosing another theme drops the banner for the run; noel again does not bring it back", async () => {
    localStorage.setItem("theme", "ocean");
    await start();
    await click(page!.container.querySelector('[aria-label="Cài đặt"]'));
    await click(byText(page!.container, ".appearance-picker button", "Sáng"));
    expect(banner()).toBeNull();
    await click(byText(page!.container, ".appearance-picker button", "Giáng sinh"));
    expect(theme()).toBe("noel");
    expect(banner()).toBeNull();
  });

  it("Giữ keeps noel and drops the banner", async () => {
    localStorage.setItem("theme", "night");
    await start();
    await click(byText(banner()!, "button", "Giữ"));
    expect(banner()).toBeNull();
    expect(theme()).toBe("noel");
  });

  it("keeps working when local storage throws", async () => {
    const original = Storage.prototype.getItem;
    Storage.prototype.getItem = () => {
      throw new Error("denied");
    };
    try {
      await start();
      expect(theme()).toBe("noel");
      expect(banner()).toBeNull();
      await click(page!.container.querySelector(".theme-button"));
      expect(theme()).toBe("light");
    } finally {
      Storage.prototype.getItem = original;
    }
  });
});

describe("design tokens", () => {
  const block = (selector: string) => {
    const at = css.indexOf(selector + " {");
    return css.slice(at, css.indexOf("}", at));
  };
  const COMMON = [
    "--deep", "--canvas", "--ink", "--muted", "--accent", "--steel", "--lavender", "--blush", "--border", "--glass",
    "--glass-strong", "--sidebar", "--bar", "--bar-text", "--bar-selected", "--bar-selected-text", "--input-bg",
    "--shadow", "--button-primary", "--button-primary-text", "--tint", "--tint-strong",
  ];

  it.each(["light", "night", "dark-gradient", "paper", "ocean", "noel", "dark"])("%s defines every common token", (id) => {
    const b = block(`:root[data-theme="${id}"]`);
    for (const token of COMMON) expect(b, `${id} ${token}`).toMatch(new RegExp(`\\s${token}: [^;]+;`));
    expect(b).toMatch(/color-scheme: (light|dark);/);
  });

  it("keeps the table's values", () => {
    expect(block(':root[data-theme="noel"]')).toContain("--accent: #f2c66d;");
    expect(block(':root[data-theme="night"]')).toContain("--button-primary: linear-gradient(90deg,#6c5cf2,#b25ad8);");
    expect(block(':root[data-theme="paper"]')).toContain("--paper-dot: rgba(49,85,143,.05);");
    expect(block(':root[data-theme="light"]')).not.toContain("--danger");
  });

  it("prints the four dark themes with the light theme's colours", () => {
    const print = css.slice(css.indexOf("@media print"));
    for (const id of ["dark", "night", "dark-gradient", "noel"]) expect(print).toContain(`:root[data-theme="${id}"]`);
    expect(print).toContain("--canvas: #fffcfe;");
    expect(print).toContain("--ink: #131a2e;");
  });
});

describe("common page pieces", () => {
  const all = SHEETS.join("\n");
  it("reads the page's style sheets", () => expect(SHEETS.length).toBeGreaterThan(5));
  // Class selectors as written in the sheets: ".name" not followed by more of a name.
  const styled = (name: string) => new RegExp(`\\.${name}(?![\\w-])`).test(all);

  it("styles every shared class name that the pages are written against", () => {
    const shared = [
      "glass-card", "pill-btn", "dialog-backdrop", "app-dialog", "dialog-actions", "dialog-error",
      "segmented", "translate-switch", "page-wrap", "page-scroll", "eyebrow", "page-subtitle",
    ];
    expect(shared.filter((name) => !styled(name))).toEqual([]);
    expect(all).toMatch(/\.pill-btn\.primary/);
    expect(all).toMatch(/\.pill-btn\.danger/);
  });

  it("keeps no second name for them", () => {
    const other = ["button", "modal", "modal-backdrop", "modal-actions", "modal-text", "form-error", "switch"];
    expect(other.filter(styled)).toEqual([]);
  });
});
