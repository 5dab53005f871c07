import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../test-support";

let fake: FakeShell | undefined;
let page: Mounted | undefined;
let stored = { style: "natural", note: "" };

// The native side's cleaning of a saved record.
const clean = (r: { style: string; note: string }) => ({ style: r.style, note: r.note.split(/\s+/).filter(Boolean).join(" ").slice(0, 200) });

// An idle sync engine with nothing synced, as the sync card reads it.
const idleSync = {
  subscribe: () => () => undefined,
  version: 0,
  autoSync: false,
  error: null,
  syncing: false,
  lastSynced: null,
  usage: () => Promise.resolve({ notes: 2, bytes: 2_100_000 }),
};

async function open(options: { style?: boolean; setFails?: string; email?: string | null } = {}): Promise<Mounted> {
  fake = await freshPage();
  if (options.style !== false) fake!.respond("translation_style_get", () => stored);
  fake!.respond("translation_style_set", (args) => {
    if (options.setFails) throw options.setFails;
    stored = clean(args.style as typeof stored);
    return stored;
  });
  fake!.respond("set_meeting_watch", () => null);
  const { default: SettingsPage } = await import("./SettingsPage");
  // The session members the "Phiên họp" group reads, idle.
  const model = {
    capturing: false,
    busy: false,
    microphoneOn: false,
    audioLevels: { microphone: 0, system: 0 },
    audioInput: "both",
    sourceLanguage: "auto",
    translateForeign: true,
    summaryCadence: "words",
    cadenceValue: 150,
    account: options.email === undefined ? null : { configured: true, email: options.email, balanceSeconds: 0 },
    sync: idleSync,
    notes: [{ id: "demo", isDemo: true }, { id: "n1" }, { id: "n2" }],
  } as never;
  page = await mount(<SettingsPage model={model} theme="noel" setTheme={() => undefined} />);
  await flush();
  return page;
}

const section = (title: string) => [...page!.container.querySelectorAll("section")].find((s) => s.querySelector("h2")?.textContent === title);
const note = (title: string) => section(title)?.querySelector(".settings-note")?.textContent;
const textarea = () => page!.container.querySelector<HTMLTextAreaElement>("textarea")!;

async function edit(value: string) {
  const el = textarea();
  await act(async () => {
    el.focus();
    const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
    setter.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
async function leave() {
  await act(async () => textarea().blur());
  await flush();
}
const sets = () => fake!.calls.filter((c) => c.command === "translation_style_set");

beforeEach(() => {
  localStorage.clear();
  stored = { style: "natural", note: "" };
});
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
});

describe("settings page", () => {
  it("lays out the sections in order with the non-Mac island texts", async () => {
    await open();
    const titles = [...page!.container.querySelectorAll("section h2")].map((h) => h.textContent);
    expect(titles).toEqual(["Giao diện", "Phiên họp", "Quorvane Island", "Nhắc ghi chú", "Dịch video"]);
    expect(note("Phiên họp")).toBe("Áp dụng cho cuộc họp tiếp theo.");
    expect(section("Quorvane Island")?.textContent).toContain("Hiện island");
    expect(section("Quorvane Island")?.textContent).not.toContain("Hiện island ở notch");
    expect(page!.container.querySelector(".settings-key")?.textContent).toBe("Ctrl+Shift+Space");
    expect(note("Quorvane Island")).toBe("Kéo island tới góc hoặc cạnh màn hình; nhấp đúp để đưa về giữa cạnh trên.");
    const picker = [...page!.container.querySelectorAll(".appearance-picker button")].map((b) => b.textContent);
    expect(picker).toEqual(["Sáng", "Tối", "Vũ trụ", "Giấy", "Đại dương", "Giáng sinh"]);
    expect(byText(page!.container, ".appearance-picker button", "Giáng sinh")?.getAttribute("aria-pressed")).toBe("true");
  });

  it("is built from the shared page pieces", async () => {
    await open();
    const wrap = page!.container.querySelector(".page-wrap")!;
    expect(wrap.parentElement!.classList.contains("page-scroll")).toBe(true);
    expect(wrap.querySelector(".eyebrow")?.textContent).toBe("SYSTEM");
    expect(wrap.querySelector(".page-subtitle")?.textContent).toBe("Tùy chỉnh Quorvane theo cách bạn muốn sử dụng.");
    const switches = [...page!.container.querySelectorAll('[role="switch"]')];
    // Translation and the microphone gate in "Phiên họp", the island and the reminder.
    expect(switches).toHaveLength(4);
    for (const s of switches) expect(s.className).toBe("translate-switch");
    expect(page!.container.querySelectorAll(".settings-list.glass-card")).toHaveLength(5);
  });

  it("hides the translation style section while the command is missing", async () => {
    await open({ style: false });
    fake!.calls.find((c) => c.command === "translation_style_get")!.reject("unknown command");
    await flush();
    expect(section("Dịch video")).toBeUndefined();
  });

  it("stores a note cleaned, and does not save a note changed only by surrounding blanks", async () => {
    await open();
    await edit("  Giữ   tên  Honda ");
    await leave();
    expect(sets()).toHaveLength(1);
    expect(textarea().value).toBe("Giữ tên Honda");
    expect(note("Dịch video")).toBe("Đã lưu. Áp dụng cho phần dịch mới.");
    await edit("   Giữ tên Honda   ");
    await leave();
    expect(sets()).toHaveLength(1);
  });

  it("keeps typed text when a change arrives, but takes its style", async () => {
    await open();
    await edit("đang gõ");
    await act(async () => fake!.fire("translation-style-changed", { style: "terms", note: "khác" }));
    expect(textarea().value).toBe("đang gõ");
    expect(byText(page!.container, ".settings-section .segmented button", "Giữ thuật ngữ")?.getAttribute("aria-pressed")).toBe("true");
  });

  it("pressing the selected style saves again; a failure shows its text", async () => {
    await open();
    await click(byText(page!.container, ".segmented button", "Tự nhiên"));
    expect(sets()).toHaveLength(1);
    expect(note("Dịch video")).toBe("Đã lưu. Áp dụng cho phần dịch mới.");
    page!.unmount();
    await open({ setFails: "Không lưu được cách dịch" });
    await click(byText(page!.container, ".segmented button", "Sát nghĩa"));
    expect(note("Dịch video")).toBe("Không lưu được cách dịch");
    expect(byText(page!.container, ".segmented button", "Tự nhiên")?.getAttribute("aria-pressed")).toBe("true");
  });

  it("the text area refuses a 201st character, counting characters rather than UTF-16 units", async () => {
    await open();
    await edit("a".repeat(201));
    expect(textarea().value).toBe("a".repeat(200));
    await edit("😀".repeat(150));
    expect(textarea().value).toBe("😀".repeat(150));
    await edit("😀".repeat(201));
    expect(Array.from(textarea().value)).toHaveLength(200);
  });

  it("the island switch stores, tells the island and follows the island's own menu", async () => {
    await open();
    const island = page!.container.querySelector<HTMLInputElement>('[aria-label="Hiện Quorvane Island"]')!;
    expect(island.checked).toBe(true);
    await click(island);
    expect(localStorage.getItem("islandEnabled")).toBe("false");
    expect(fake!.emits).toContainEqual({ target: "island", event: "island:enabled", payload: false });
    await act(async () => fake!.fire("island:enabled", true));
    expect(island.checked).toBe(true);
    await act(async () => fake!.fire("island:enabled", false));
    expect(island.checked).toBe(false);
  });

  it("the meeting reminder stores its value and tells the native side", async () => {
    localStorage.setItem("runInBackground", "false");
    await open();
    const reminder = page!.container.querySelector<HTMLInputElement>('[aria-label="Nhắc khi cuộc họp bắt đầu"]')!;
    expect(reminder.checked).toBe(false);
    await click(reminder);
    expect(localStorage.getItem("runInBackground")).toBe("true");
    expect(fake!.calls.find((c) => c.command === "set_meeting_watch")?.args).toEqual({ enabled: true });
  });

  it("shows the note sync card before the meeting settings only while signed in", async () => {
    await open({ email: null });
    const titles = () => [...page!.container.querySelectorAll("section h2")].map((h) => h.textContent);
    expect(titles()).not.toContain("Đồng bộ ghi chú");
    page!.unmount();
    await open({ email: "lan@example.com" });
    expect(titles()).toEqual(["Giao diện", "Đồng bộ ghi chú", "Phiên họp", "Quorvane Island", "Nhắc ghi chú", "Dịch video"]);
    expect(section("Đồng bộ ghi chú")?.textContent).toContain("Đã dùng 2 ghi chú · 2 MB");
  });
});
