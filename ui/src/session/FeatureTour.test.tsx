import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FakeShell } from "../shell/fake-shell";
import { byText, click, freshPage, mount, type Mounted } from "../test-support";
import { testModel } from "./test-session";
import type { SessionPageModel } from "./session-model";

let page: Mounted | undefined;
let fake: FakeShell | undefined;
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
  fake = undefined;
});

const setPage = vi.fn();
beforeEach(() => setPage.mockClear());
async function showTour(model: SessionPageModel) {
  fake = await freshPage();
  const { default: FeatureTour } = await import("./FeatureTour");
  page = await mount(<FeatureTour model={model} setPage={setPage} />);
}
const guide = () => document.querySelector<HTMLElement>('[role="dialog"]');
const card = (title: string) => byText(page!.container, ".feature-card", title) ?? [...page!.container.querySelectorAll(".feature-card")].find((c) => c.querySelector(".feature-title")?.textContent === title);

describe("feature tour", () => {
  it.each([
    ["vi", false, "both", "Ghi micro + âm thanh máy · Tiếng Việt"],
    ["en", true, "microphone", "Ghi micro · Tiếng Anh → Tiếng Việt"],
    ["en", false, "system", "Ghi âm thanh máy · Tiếng Anh → Tiếng Việt · không dịch"],
    ["auto", false, "both", "Ghi micro + âm thanh máy · Tự động nhận diện → Tiếng Việt · không dịch"],
  ] as const)("language %s, translate %s, source %s: %s", async (sourceLanguage, translateForeign, audioInput, line) => {
    await showTour(testModel({ sourceLanguage, translateForeign, audioInput }));
    expect(page!.container.querySelector(".tour-setup span")?.textContent).toBe(line);
    await click(byText(page!.container, "button", "Thay đổi"));
    expect(setPage).toHaveBeenLastCalledWith("settings");
  });

  it("shows six cards; a card's guide has its demo and steps, and its action starts a meeting", async () => {
    const model = testModel({ audioInput: "microphone" });
    await showTour(model);
    expect([...page!.container.querySelectorAll(".feature-title")].map((t) => t.textContent)).toEqual([
      "Tóm tắt trực tiếp",
      "Phiên dịch - lồng tiếng",
      "Hỏi về cuộc họp",
      "Phụ đề trên mọi ứng dụng",
      "Dịch file & link",
      "Dịch video trên trình duyệt",
    ]);
    await click(card("Tóm tắt trực tiếp"));
    expect(guide()?.getAttribute("aria-label")).toBe("Cách dùng: Tóm tắt trực tiếp");
    expect(guide()!.querySelector(".demo-stage.scene-meeting")).not.toBeNull();
    expect(guide()!.querySelector(".demo-steps")?.textContent).toContain("Bấm “Bắt đầu tóm tắt”. Quorvane ghi micro; đổi nguồn trong Cài đặt.");
    const action = byText<HTMLButtonElement>(guide()!, "button", "Bắt đầu tóm tắt")!;
    expect(document.activeElement).toBe(action);
    await click(action);
    expect(guide()).toBeNull();
    expect(model.startMeeting).toHaveBeenCalledTimes(1);
  });

  it("cannot start a meeting from the guide while the model is busy", async () => {
    const model = testModel({ busy: true });
    await showTour(model);
    await click(card("Tóm tắt trực tiếp"));
    expect(byText<HTMLButtonElement>(guide()!, "button", "Bắt đầu tóm tắt")!.disabled).toBe(true);
  });

  it.each([
    ["Phiên dịch - lồng tiếng", "Mở Phiên dịch", "translate"],
    ["Hỏi về cuộc họp", "Mở ghi chú", "notes"],
    ["Phụ đề trên mọi ứng dụng", "Cài đặt island", "settings"],
    ["Dịch file & link", "Mở Dịch file", "file"],
  ])("%s: %s closes the guide and shows page %s", async (title, action, target) => {
    await showTour(testModel());
    await click(card(title));
    await click(byText(guide()!, "button", action));
    expect(guide()).toBeNull();
    expect(setPage).toHaveBeenLastCalledWith(target);
  });

  it("the browser card opens the extension's store page, then the watch page", async () => {
    await showTour(testModel());
    await click(card("Dịch video trên trình duyệt"));
    // The player's own class is styled as the player's box; nothing in the scene (the video tab
    // from its second step on) may carry it.
    await click(guide()!.querySelectorAll(".demo-steps button")[1]);
    expect(guide()!.querySelector(".demo-steps li.current")?.textContent).toContain("Bấm biểu tượng Quorvane");
    expect(guide()!.querySelectorAll(".demo-player")).toHaveLength(1);
    await click(byText(guide()!, "button", "Cài tiện ích"));
    const link = fake!.calls.find((c) => c.command === "open_link");
    expect(link?.wire.url).toMatch(/^https:\/\/chromewebstore\.google\.com\//);
    expect(setPage).toHaveBeenLastCalledWith("watch");
  });

  it("closes the guide on Escape and with its close buttons", async () => {
    await showTour(testModel());
    await click(card("Hỏi về cuộc họp"));
    expect(guide()!.textContent).toContain("Đang ở ứng dụng khác: bấm Ctrl+Shift+Space để hỏi ngay trên island.");
    await act(async () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" })));
    expect(guide()).toBeNull();
    await click(card("Hỏi về cuộc họp"));
    await click(guide()!.querySelector('[aria-label="Đóng"]'));
    expect(guide()).toBeNull();
    expect(setPage).not.toHaveBeenCalledWith("notes");
  });
});
