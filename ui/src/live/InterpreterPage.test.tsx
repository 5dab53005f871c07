import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import type { SessionPageModel } from "../session";
import { byText, click, mount, type Mounted } from "../test-support";
import InterpreterPage from "./InterpreterPage";
import { block, entry, interim, testModel } from "../test-support";

let page: Mounted | undefined;
afterEach(() => {
  page?.unmount();
  page = undefined;
});

async function show(model: SessionPageModel) {
  if (!page) page = await mount(<InterpreterPage model={model} />);
  else await act(async () => page!.root.render(<InterpreterPage model={model} />));
}
const selects = () => [...page!.container.querySelectorAll<HTMLSelectElement>("select")];

describe("live interpreter page", () => {
  it("says that nothing was recognised yet, and lists the choices", async () => {
    await show(testModel({ status: "Sẵn sàng sử dụng" }));
    expect(page!.container.querySelector("h1")?.textContent).toBe("Phiên dịch trực tiếp");
    expect(page!.container.querySelector(".transcript-empty")?.textContent).toBe("Chưa có lời nói được nhận diện.");
    expect(page!.container.querySelector('[role="status"]')?.textContent).toBe("Sẵn sàng sử dụng");
    expect(selects().map((s) => [...s.options].map((o) => o.textContent))).toEqual([
      ["Tự động nhận diện → Tiếng Việt", "Tiếng Việt", "Tiếng Anh → Tiếng Việt", "Tiếng Trung → Tiếng Việt"],
      ["Âm thanh máy", "Micro", "Micro + âm thanh máy"],
    ]);
  });

  it("changes the language and the sound through the model", async () => {
    const model = testModel();
    await show(model);
    const [language, sound] = selects();
    await act(async () => {
      language.value = "zh";
      language.dispatchEvent(new Event("change", { bubbles: true }));
      sound.value = "system";
      sound.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(model.setSourceLanguage).toHaveBeenCalledWith("zh");
    expect(model.setAudioInput).toHaveBeenCalledWith("system");
  });

  it.each([
    [true, false, true],
    [false, false, false],
    [true, true, false],
  ])("ready %s, busy %s: Bắt đầu enabled %s", async (ready, busy, enabled) => {
    const model = testModel({ ready, busy });
    await show(model);
    const start = byText<HTMLButtonElement>(page!.container, "button", "Bắt đầu")!;
    expect(start.disabled).toBe(!enabled);
    await click(start);
    expect(model.start).toHaveBeenCalledTimes(enabled ? 1 : 0);
    expect(selects().every((s) => s.disabled)).toBe(busy);
  });

  it("while listening: locked choices, Dừng, and each utterance with its translation", async () => {
    const model = testModel({
      capturing: true,
      entries: [entry("e1", "Good morning everyone.", { speaker: "Minh" })],
      translationBlocks: [block("e1", "live", ["e1"], "Chào buổi sáng mọi người."), block("i1", "live", ["i1"], "Hôm nay")],
      interimTranscripts: [interim("i1", "Today we")],
    });
    await show(model);
    expect(selects().every((s) => s.disabled)).toBe(true);
    expect(byText(page!.container, "button", "Bắt đầu")).toBeUndefined();
    expect(page!.container.querySelector(".transcript-empty")).toBeNull();
    const [card, line] = [...page!.container.querySelectorAll(".transcript-entry")];
    expect(card.querySelector(".entry-meta")?.textContent).toMatch(/ · Mic · Minh$/);
    expect(card.querySelector(".translation-heading")?.textContent).toBe("TIẾNG VIỆT · DỊCH TRỰC TIẾP");
    expect(card.querySelector(".entry-translation p")?.textContent).toBe("Chào buổi sáng mọi người.");
    expect(line.querySelector(".entry-meta")?.textContent).toBe("ĐANG DỊCH · System");
    expect(line.querySelector(".translation-heading")?.textContent).toBe("TIẾNG VIỆT · ĐANG DỊCH TRỰC TIẾP");
    await click(byText(page!.container, "button", "Dừng"));
    expect(model.stop).toHaveBeenCalledTimes(1);
  });
});
