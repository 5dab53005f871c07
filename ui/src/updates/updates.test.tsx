import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../test-support";

let fake: FakeShell | undefined;
let page: Mounted | undefined;

beforeEach(() => localStorage.clear());
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
});

describe("update banner", () => {
  async function banner(busy: boolean, offer: unknown = { version: "0.8.62" }) {
    fake = await freshPage();
    fake!.respondOp("updater.check", () => offer);
    const { default: UpdateBanner } = await import("./UpdateBanner");
    page = await mount(<UpdateBanner busy={busy} />);
    await flush();
    return UpdateBanner;
  }

  it("installs a found update and offers the restart", async () => {
    await banner(false);
    expect(fake!.ops.map((o) => o.name)).toEqual(["updater.check", "updater.download_and_install"]);
    const b = page!.container.querySelector(".update-banner")!;
    expect(b.textContent).toContain("Quorvane 0.8.62 đã sẵn sàng. Khởi động lại để cập nhật.");
    await click(byText(b, "button", "Khởi động lại"));
    expect(byText(b, "button", "Đang khởi động lại…")?.hasAttribute("disabled")).toBe(true);
    expect(fake!.ops.map((o) => o.name)).toContain("process.restart");
  });

  it("during a meeting asks to restart afterwards, then frees the button", async () => {
    const UpdateBanner = await banner(true);
    expect(page!.container.textContent).toContain("Khởi động lại sau khi kết thúc cuộc họp.");
    expect(page!.container.querySelector("button")?.hasAttribute("disabled")).toBe(true);
    await act(async () => page!.root.render(<UpdateBanner busy={false} />));
    expect(page!.container.textContent).toContain("Khởi động lại để cập nhật.");
    expect(page!.container.querySelector("button")?.hasAttribute("disabled")).toBe(false);
  });

  it("no update, or a failing check, shows nothing and warns once", async () => {
    await banner(false, null);
    expect(page!.container.innerHTML).toBe("");
    expect(fake!.ops.map((o) => o.name)).toEqual(["updater.check"]);
    page!.unmount();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    fake = await freshPage();
    fake!.respondOp("updater.check", () => {
      throw "the install folder /opt is not writable";
    });
    const { default: UpdateBanner } = await import("./UpdateBanner");
    page = await mount(<UpdateBanner busy={false} />);
    await flush();
    expect(page.container.innerHTML).toBe("");
    expect(warn).toHaveBeenCalledWith("Update check failed", "the install folder /opt is not writable");
  });
});

describe("support link", () => {
  it("a signed-out Mac user sends only v and os", async () => {
    fake = await freshPage();
    fake!.respond("account_status", () => ({ email: null }));
    fake!.respondOp("app.version", () => "0.8.61");
    const { supportUrl } = await import("./SupportButton");
    const url = new URL(await supportUrl("Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)"));
    expect(url.pathname).toBe("/ho-tro");
    expect([...url.searchParams]).toEqual([["v", "0.8.61"], ["os", "macOS"]]);
  });

  it("leaves out what fails and encodes what is known", async () => {
    fake = await freshPage();
    fake!.respond("account_status", () => ({ email: "an+b@ví.dụ" }));
    fake!.respondOp("app.version", () => {
      throw "no";
    });
    const { supportUrl } = await import("./SupportButton");
    const url = new URL(await supportUrl("X11; Linux x86_64"));
    expect([...url.searchParams]).toEqual([["email", "an+b@ví.dụ"], ["os", "Linux"]]);
  });
});

describe("what's new", () => {
  async function button(setPage = vi.fn()) {
    fake = await freshPage();
    const { readSetOfPage } = await import("./whats-new");
    readSetOfPage(localStorage.getItem("theme") !== null);
    const { default: WhatsNewButton } = await import("./WhatsNewButton");
    page = await mount(<WhatsNewButton setPage={setPage} />);
    return page.container.querySelector<HTMLButtonElement>("button")!;
  }

  it.each([
    ["a first start", {}, "Có gì mới"],
    ["a theme and whatsNewSeen 0.8.56", { theme: "paper", whatsNewSeen: "0.8.56" }, "Có gì mới"],
    ["a theme and neither key", { theme: "paper" }, "Có gì mới, 2 chưa đọc"],
    ["a whatsNewRead that is not JSON", { theme: "paper", whatsNewRead: "[oops" }, "Có gì mới, 2 chưa đọc"],
    ["one entry read", { theme: "paper", whatsNewRead: '["0.8.56-douyin"]' }, "Có gì mới, 1 chưa đọc"],
  ])("%s", async (_case, keys, label) => {
    for (const [k, v] of Object.entries(keys)) localStorage.setItem(k, v as string);
    const b = await button();
    expect(b.getAttribute("aria-label")).toBe(label);
  });

  it("opening marks both read; reopening shows no dots and no badge", async () => {
    localStorage.setItem("theme", "paper");
    const b = await button();
    expect(b.querySelector(".unread-badge")?.textContent).toBe("2");
    await click(b);
    expect(document.querySelectorAll('.whats-new [aria-label="Mới"]')).toHaveLength(2);
    expect(JSON.parse(localStorage.getItem("whatsNewRead")!)).toEqual(["0.8.56-share-save", "0.8.56-douyin"]);
    expect(b.querySelector(".unread-badge")).toBeNull();
    await click(b);
    expect(document.querySelector(".whats-new")).toBeNull();
    await click(b);
    expect(document.querySelectorAll('.whats-new [aria-label="Mới"]')).toHaveLength(0);
  });

  it("the first entry shows the notes page and closes; the second keeps the popup open", async () => {
    const setPage = vi.fn();
    const b = await button(setPage);
    await click(b);
    const entries = document.querySelectorAll(".whats-new-entry");
    expect(entries[1].querySelector("button")).toBeNull();
    await click(entries[1].firstElementChild);
    expect(document.querySelector(".whats-new")).not.toBeNull();
    await click(entries[0].querySelector("button"));
    expect(setPage).toHaveBeenCalledWith("notes");
    expect(document.querySelector(".whats-new")).toBeNull();
  });

  it("Escape and a press outside close it; the footer opens the news list", async () => {
    const b = await button();
    await click(b);
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(document.querySelector(".whats-new")).toBeNull();
    await click(b);
    await act(async () => document.body.dispatchEvent(new Event("pointerdown", { bubbles: true })));
    expect(document.querySelector(".whats-new")).toBeNull();
    await click(b);
    await click(byText(document, ".whats-new-footer", "Xem mọi tính năng mới trên web"));
    const url = new URL(fake!.calls.find((c) => c.command === "open_link")!.args.url as string);
    expect(url.pathname).toBe("/blog/");
    expect(url.searchParams.get("tag")).toBe("news");
    expect(document.querySelector(".whats-new")).toBeNull();
  });
});
