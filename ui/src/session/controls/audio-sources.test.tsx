import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../../test-support";
import type { SessionPageModel } from "../session-model";
import { popoverPlacement } from "./popover";
import { testModel } from "../test-session";

let fake: FakeShell | undefined;
let page: Mounted | undefined;

const ZOOM = { id: "us.zoom.Zoom", name: "Zoom" };
const CHROME = { id: "com.google.Chrome", name: "Chrome" };
const SLACK = { id: "com.slack.Slack", name: "Slack" };

const stored = () => JSON.parse(localStorage.getItem("excludedAudioApps") ?? "null");
const sentLists = () => fake!.calls.filter((c) => c.command === "set_excluded_apps").map((c) => c.wire.apps);
const panel = (label: string) => document.querySelector<HTMLElement>(`[role="dialog"][aria-label="${label}"]`);
const switchIn = (root: ParentNode, label: string) => root.querySelector<HTMLInputElement>(`[role="switch"][aria-label="${label}"]`)!;
const rowText = (input: HTMLInputElement) => input.closest("label")!.textContent;

async function open(model: SessionPageModel, options: { excluded?: unknown[]; playing?: unknown[]; plain?: boolean } = {}) {
  if (options.excluded) localStorage.setItem("excludedAudioApps", JSON.stringify(options.excluded));
  fake = await freshPage(options.plain);
  fake?.respond("audio_apps", () => options.playing ?? []);
  fake?.respond("set_excluded_apps", () => null);
  fake?.respond("open_permission", () => null);
  const controls = await import("./index");
  page = await mount(<controls.AudioSourceControls model={model} />);
  return controls;
}

async function openSystemMenu() {
  const button = page!.container.querySelector<HTMLButtonElement>('button[aria-haspopup="dialog"]:nth-of-type(2)')!;
  await click(button);
  await flush();
  return { button, menu: panel("Âm thanh máy")! };
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
  vi.useRealTimers();
});

describe("popover placement", () => {
  it.each([
    // button left, button bottom, window width → top, left
    [100, 40, 1280, 48, 100],
    [2, 40, 1280, 48, 8],
    [-30, 10, 1280, 18, 8],
    [952, 40, 1280, 48, 952],
    [1100, 40, 1280, 48, 952],
    [50, 40, 300, 48, 8],
  ])("puts a button at left %d, bottom %d in a window %d wide → top %d, left %d", (left, bottom, width, top, placed) => {
    expect(popoverPlacement({ left, bottom }, width)).toEqual({ top, left: placed });
  });

  it("places the menu under its button, again on resize, and closes on Escape or a press outside", async () => {
    await open(testModel());
    const button = byText<HTMLButtonElement>(page!.container, "button", "Micro")!;
    let rect = { left: 900, bottom: 60 };
    button.getBoundingClientRect = () => ({ ...rect, top: rect.bottom - 32, right: rect.left + 80, width: 80, height: 32, x: rect.left, y: rect.bottom - 32, toJSON: () => rect });
    await click(button);
    const menu = panel("Micro")!;
    expect([menu.style.top, menu.style.left]).toEqual(["68px", `${window.innerWidth - 328}px`]);
    rect = { left: 40, bottom: 100 };
    await act(async () => void window.dispatchEvent(new Event("resize")));
    expect([menu.style.top, menu.style.left]).toEqual(["108px", "40px"]);

    await act(async () => void menu.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true })));
    expect(panel("Micro")).not.toBeNull();
    await act(async () => void document.body.dispatchEvent(new MouseEvent("pointerdown", { bubbles: true })));
    expect(panel("Micro")).toBeNull();
    await click(button);
    expect(panel("Micro")).not.toBeNull();
    await act(async () => void document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(panel("Micro")).toBeNull();
  });
});

describe("system-audio menu", () => {
  it.each([
    [true, 0],
    [false, 1],
  ])("switching Tất cả âm thanh máy on with two apps left out empties the list (system audio on: %s, toggles: %i)", async (on, toggles) => {
    const model = testModel({ capturing: true, systemAudioOn: on });
    await open(model, { excluded: [ZOOM, SLACK], playing: [ZOOM] });
    const { button, menu } = await openSystemMenu();
    expect(button.title).toBe("Âm thanh máy đang bỏ qua 2 ứng dụng");
    const all = switchIn(menu, "Tất cả âm thanh máy");
    expect(all.checked).toBe(false);
    expect(rowText(all)).toBe("Tất cả âm thanh máyĐang bỏ qua 2 ứng dụng · bật lại để nghe tất cả");
    await click(all);
    expect(stored()).toEqual([]);
    expect(sentLists()).toEqual([[]]);
    expect(model.toggleSystemAudio).toHaveBeenCalledTimes(toggles);
    expect(button.title).toBe("Bật, tắt âm thanh máy và chọn ứng dụng được nghe");
    // Slack neither plays nor is left out any more: only the playing Zoom is listed, listened to.
    expect([...menu.querySelectorAll<HTMLInputElement>('.source-apps [role="switch"]')].map((r) => [r.getAttribute("aria-label"), r.checked])).toEqual([["Zoom", true]]);
  });

  it("switching it off only turns system audio off", async () => {
    const model = testModel({ capturing: true, systemAudioOn: true });
    await open(model, { playing: [ZOOM] });
    const { menu } = await openSystemMenu();
    const all = switchIn(menu, "Tất cả âm thanh máy");
    expect(rowText(all)).toBe("Tất cả âm thanh máyĐang nghe mọi ứng dụng");
    await click(all);
    expect(model.toggleSystemAudio).toHaveBeenCalledTimes(1);
    expect(sentLists()).toEqual([]);
  });

  it("lists the playing apps, then the left-out silent ones, and leaves one out when switched off", async () => {
    const model = testModel({ capturing: true, systemAudioOn: true });
    await open(model, { excluded: [SLACK], playing: [ZOOM, CHROME] });
    const { menu } = await openSystemMenu();
    const rows = [...menu.querySelectorAll<HTMLInputElement>('.source-apps [role="switch"]')];
    expect(rows.map((r) => [rowText(r), r.checked, r.disabled])).toEqual([
      ["ZoomĐang phát", true, false],
      ["ChromeĐang phát", true, false],
      ["SlackIm lặng", false, false],
    ]);
    await click(switchIn(menu, "Zoom"));
    expect(stored()).toEqual([SLACK, ZOOM]);
    expect(sentLists()).toEqual([[SLACK.id, ZOOM.id]]);
    await click(switchIn(menu, "Slack"));
    expect(stored()).toEqual([ZOOM]);
    expect(switchIn(menu, "Zoom").checked).toBe(false);
  });

  it("disables the app switches while system audio is off and says when nothing plays", async () => {
    await open(testModel({ capturing: true, systemAudioOn: false }), { excluded: [SLACK] });
    const { menu } = await openSystemMenu();
    expect(switchIn(menu, "Slack").disabled).toBe(true);
    page!.unmount();
    page = undefined;
    localStorage.clear();
    await open(testModel({ capturing: true, systemAudioOn: false }));
    const { menu: empty } = await openSystemMenu();
    expect(empty.querySelector(".source-apps")?.textContent).toBe("Chưa có ứng dụng nào đang phát tiếng.");
    expect(rowText(switchIn(empty, "Tất cả âm thanh máy"))).toBe("Tất cả âm thanh máyĐang tắt");
    expect(empty.textContent).toContain("Các tab trong cùng một trình duyệt được tính chung là một ứng dụng.");
  });

  it("asks for the playing apps every 1.5 s only while the menu is open", async () => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    await open(testModel({ capturing: true, systemAudioOn: true }), { playing: [ZOOM] });
    const asked = () => fake!.calls.filter((c) => c.command === "audio_apps").length;
    expect(asked()).toBe(0);
    const { button } = await openSystemMenu();
    expect(asked()).toBe(1);
    await act(async () => void vi.advanceTimersByTime(1500));
    expect(asked()).toBe(2);
    await click(button);
    await act(async () => void vi.advanceTimersByTime(6000));
    expect(asked()).toBe(2);
  });

  it("is a plain switch outside the application", async () => {
    const model = testModel({ capturing: true, systemAudioOn: false });
    await open(model, { plain: true });
    const audio = byText<HTMLButtonElement>(page!.container, "button", "Audio")!;
    expect(audio.title).toBe("Bật thu âm thanh phát từ loa");
    expect(audio.getAttribute("aria-haspopup")).toBeNull();
    await click(audio);
    expect(model.toggleSystemAudio).toHaveBeenCalledTimes(1);
    expect(page!.container.querySelector('[role="group"]')?.getAttribute("aria-label")).toBe("Nguồn âm thanh");
  });
});

describe("excluded applications in storage", () => {
  it.each([
    ['[{"id":"a","name":"A"},{"id":"b"},{"name":"c"},null,5,{"id":"","name":"x"},{"id":"d","name":"D","x":1}]', [{ id: "a", name: "A" }, { id: "d", name: "D" }]],
    ["not json", []],
    ['{"id":"a","name":"A"}', []],
    [null, []],
  ])("reads %j as %j, and sends the ids once at page load", async (text, apps) => {
    if (text !== null) localStorage.setItem("excludedAudioApps", text);
    fake = await freshPage();
    fake!.respond("set_excluded_apps", () => null);
    const { readExcludedApps, sendExcludedAppsAtLoad } = await import("./index");
    expect(readExcludedApps()).toEqual(apps);
    sendExcludedAppsAtLoad();
    sendExcludedAppsAtLoad();
    expect(sentLists()).toEqual([apps.map((a) => a.id)]);
  });

  it("announces a saved list to the page", async () => {
    fake = await freshPage();
    fake!.respond("set_excluded_apps", () => null);
    const { saveExcludedApps } = await import("./index");
    const heard = vi.fn();
    window.addEventListener("quorvane:excluded-apps", heard);
    saveExcludedApps([ZOOM]);
    window.removeEventListener("quorvane:excluded-apps", heard);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(stored()).toEqual([ZOOM]);
  });
});

describe("notices and the pause button", () => {
  async function show(model: SessionPageModel) {
    fake = await freshPage();
    fake!.respond("open_permission", () => null);
    fake!.respond("set_excluded_apps", () => null);
    const c = await import("./index");
    page = await mount(
      <>
        <c.PauseButton model={model} />
        <c.MicrophoneSilentNotice model={model} />
        <c.SystemAudioNotice model={model} />
      </>,
    );
    return c;
  }
  const permissions = () => fake!.calls.filter((c) => c.command === "open_permission").map((c) => c.wire);

  it("tells of a silent microphone and opens the microphone's settings", async () => {
    await show(testModel({ microphoneSilent: true }));
    expect(page!.container.querySelector(".mic-silent-notice")?.textContent).toBe(
      "Micro không thu được tiếng nàoMicro có thể đang bị tắt tiếng hoặc chưa chọn đúng thiết bị thu. Mở cài đặt âm thanh, chọn micro đầu vào và kiểm tra mức thu.Mở cài đặt micro",
    );
    await click(byText(page!.container, "button", "Mở cài đặt micro"));
    expect(permissions()).toEqual([{ kind: "microphone" }]);
  });

  it("shows a silent system source as a status line and any other issue as a folded warning", async () => {
    await show(testModel({ systemAudioIssue: { kind: "silent", message: "Chưa nghe thấy âm thanh máy." } }));
    expect(page!.container.textContent).toBe("Chưa nghe thấy âm thanh máy.");
    page!.unmount();
    localStorage.setItem("excludedAudioApps", JSON.stringify([ZOOM]));
    await show(testModel({ systemAudioIssue: { kind: "error", message: "Không mở được âm thanh máy." } }));
    const trigger = page!.container.querySelector<HTMLButtonElement>('button[aria-label="Xem cảnh báo âm thanh máy"]')!;
    expect(trigger.title).toBe("Không nhận được âm thanh máy");
    expect(page!.container.querySelector(".mic-silent-notice")).toBeNull();
    await click(trigger);
    expect(page!.container.querySelector(".mic-silent-notice")?.textContent).toBe(
      "Không nhận được âm thanh máyKhông mở được âm thanh máy. Hãy kiểm tra thiết bị phát mặc định trong cài đặt âm thanh.Nghe tất cả ứng dụngMở cài đặt âm thanh",
    );
    await click(byText(page!.container, "button", "Mở cài đặt âm thanh"));
    expect(permissions()).toEqual([{ kind: "screen" }]);
    await click(byText(page!.container, "button", "Nghe tất cả ứng dụng"));
    expect(stored()).toEqual([]);
    expect(sentLists()).toEqual([[]]);
  });

  it.each([
    [false, false, false, null, null],
    [true, false, false, "Tạm dừng", "pause"],
    [true, true, false, "Tiếp tục", "resume"],
    [true, true, true, "Tiếp tục", null],
  ] as const)("pause button while capturing %s, paused %s, busy %s reads %j and calls %j", async (capturing, paused, busy, text, action) => {
    const model = testModel({ capturing, paused, busy });
    await show(model);
    const button = page!.container.querySelector<HTMLButtonElement>(".pause-button");
    expect(button?.textContent ?? null).toBe(text);
    if (!button) return;
    expect(button.title).toBe(paused ? "Tiếp tục ghi với các nguồn đang bật trước khi tạm dừng" : "Tạm dừng khi họp nghỉ: không ghi và không tính giờ");
    await click(button);
    expect(model.pause).toHaveBeenCalledTimes(action === "pause" ? 1 : 0);
    expect(model.resume).toHaveBeenCalledTimes(action === "resume" ? 1 : 0);
  });
});
