import { act } from "react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../../test-support";
import type { SessionPageModel } from "../session-model";
import { testModel } from "../test-session";

let fake: FakeShell | undefined;
let page: Mounted | undefined;

async function show(model: SessionPageModel, gate?: string) {
  if (gate !== undefined) localStorage.setItem("quorvane.micGateDb", gate);
  fake = await freshPage();
  fake!.respond("send_worker", () => null);
  const { SessionSettings } = await import("./index");
  page = await mount(<SessionSettings model={model} />);
  return page.container;
}

const rowLabels = (root: ParentNode) => [...root.querySelectorAll(".settings-label")].map((l) => l.textContent);
const select = (root: ParentNode, name: string) => root.querySelector<HTMLSelectElement>(`select[aria-label="${name}"]`)!;
const options = (el: HTMLSelectElement) => [...el.options].map((o) => o.textContent);

async function choose(el: HTMLSelectElement | HTMLInputElement, value: string) {
  await act(async () => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, value);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
  await flush();
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
});

describe("Phiên họp settings", () => {
  it.each([
    ["auto", "both", ["Nguồn âm thanh", "Ngôn ngữ", "Dịch sang tiếng Việt", "Nhịp cập nhật tóm tắt", "Lọc tiếng xa micro"]],
    ["vi", "microphone", ["Nguồn âm thanh", "Ngôn ngữ", "Nhịp cập nhật tóm tắt", "Lọc tiếng xa micro"]],
    ["en", "system", ["Nguồn âm thanh", "Ngôn ngữ", "Dịch sang tiếng Việt", "Nhịp cập nhật tóm tắt"]],
  ] as const)("with language %s and source %s has the rows %j", async (sourceLanguage, audioInput, rows) => {
    const root = await show(testModel({ sourceLanguage, audioInput }));
    expect(root.querySelector("h2")?.textContent).toBe("Phiên họp");
    expect(rowLabels(root)).toEqual(rows);
  });

  it("offers the choices and hands the picked ones to the model", async () => {
    const model = testModel();
    const root = await show(model);
    expect(options(select(root, "Nguồn âm thanh"))).toEqual(["Âm thanh máy", "Micro", "Micro + âm thanh máy"]);
    expect(options(select(root, "Ngôn ngữ"))).toEqual(["Tự động nhận diện → Tiếng Việt", "Tiếng Việt", "Tiếng Anh → Tiếng Việt", "Tiếng Trung → Tiếng Việt"]);
    expect(options(select(root, "Khoảng cập nhật"))).toEqual(["60 từ", "100 từ", "150 từ", "200 từ", "300 từ"]);
    expect(select(root, "Khoảng cập nhật").value).toBe("150");
    await choose(select(root, "Nguồn âm thanh"), "microphone");
    await choose(select(root, "Ngôn ngữ"), "zh");
    await choose(select(root, "Khoảng cập nhật"), "300");
    await click(byText(root, "button", "Phút"));
    await click(root.querySelector('[aria-label="Dịch tiếng nước ngoài sang tiếng Việt"]'));
    expect(model.setAudioInput).toHaveBeenCalledWith("microphone");
    expect(model.setSourceLanguage).toHaveBeenCalledWith("zh");
    expect(model.setCadenceValue).toHaveBeenCalledWith(300);
    expect(model.setSummaryCadence).toHaveBeenCalledWith("minutes");
    expect(model.setTranslateForeign).toHaveBeenCalledWith(false);
  });

  it("counts in minutes when the cadence is minutes, and says what translation does", async () => {
    const root = await show(testModel({ summaryCadence: "minutes", cadenceValue: 2, translateForeign: false }));
    expect(options(select(root, "Khoảng cập nhật"))).toEqual(["1 phút", "2 phút", "5 phút", "10 phút"]);
    expect(byText(root, "button", "Phút")?.getAttribute("aria-pressed")).toBe("true");
    expect(root.textContent).toContain("Chỉ ghi lời nói gốc, không dịch.");
    expect(root.textContent).toContain("Lần đầu: ngay sau đoạn nhận diện đầu tiên.");
  });

  it.each([
    [true, false],
    [false, true],
  ])("locks the choices while capturing=%s or busy=%s, but not the gate", async (capturing, busy) => {
    const root = await show(testModel({ capturing, busy, microphoneOn: true }), "-40");
    const locked = [...root.querySelectorAll<HTMLInputElement | HTMLSelectElement | HTMLButtonElement>("select, button, input")].filter((e) => e.disabled);
    expect(locked.map((e) => e.getAttribute("aria-label") ?? e.textContent)).toEqual([
      "Nguồn âm thanh",
      "Ngôn ngữ",
      "Dịch tiếng nước ngoài sang tiếng Việt",
      "Phút",
      "Số từ",
      "Khoảng cập nhật",
    ]);
  });

  it("switches the gate on at -28 dB, moves it with the slider and switches it off", async () => {
    const root = await show(testModel({ capturing: true, microphoneOn: true, audioLevels: { microphone: 0.1, system: 0 } }));
    const gateSwitch = root.querySelector<HTMLInputElement>('[aria-label="Lọc tiếng xa micro"]')!;
    expect(gateSwitch.checked).toBe(false);
    expect(root.querySelector(".mic-gate-meter")).toBeNull();
    await click(gateSwitch);
    expect(localStorage.getItem("quorvane.micGateDb")).toBe("-28");
    expect(rowLabels(root)).toContain("Ngưỡng lọc: -28 dB");
    expect(root.textContent).toContain("Nói bình thường rồi kéo ngưỡng tới giữa vạch tiếng ồn xung quanh và vạch giọng bạn. Áp dụng ngay.");
    const slider = root.querySelector<HTMLInputElement>('input[type="range"][aria-label="Ngưỡng lọc micro (dB)"]')!;
    expect([slider.min, slider.max, slider.step, slider.value]).toEqual(["-60", "-20", "1", "-28"]);
    // -20 dB of voice is over the threshold: the meter is lit.
    expect(root.querySelector(".mic-gate-meter")?.classList.contains("passes")).toBe(true);
    await choose(slider, "-15");
    expect(rowLabels(root)).toContain("Ngưỡng lọc: -20 dB");
    await choose(slider, "-52");
    expect(rowLabels(root)).toContain("Ngưỡng lọc: -52 dB");
    expect(localStorage.getItem("quorvane.micGateDb")).toBe("-52");
    await click(gateSwitch);
    expect(localStorage.getItem("quorvane.micGateDb")).toBeNull();
    expect(rowLabels(root)).not.toContain("Ngưỡng lọc: -52 dB");
    const sent = fake!.calls.filter((c) => c.command === "send_worker").map((c) => (c.wire.payload as { threshold_db: unknown }).threshold_db);
    expect(sent).toEqual([-28, -20, -52, null]);
  });

  it("asks for a capture with the microphone to tune the gate", async () => {
    const root = await show(testModel({ capturing: false }), "-40");
    expect(root.textContent).toContain("Bắt đầu ghi có micro để xem mức âm và chỉnh ngưỡng cho vừa. Áp dụng ngay.");
    expect(root.querySelector<HTMLElement>(".mic-gate-fill")!.style.width).toBe("0%");
  });
});

describe("labels and levels", () => {
  it.each([
    ["system", "Âm thanh máy", "en", "Tiếng Anh → Tiếng Việt"],
    ["microphone", "Micro", "zh", "Tiếng Trung → Tiếng Việt"],
    ["both", "Micro + âm thanh máy", "vi", "Tiếng Việt"],
    ["?", "Micro + âm thanh máy", "fr", "Tự động nhận diện → Tiếng Việt"],
  ])("names source %j %j and language %j %j", async (source, sourceText, language, languageText) => {
    fake = await freshPage();
    const { sourceLabel, languageLabel } = await import("./index");
    expect([sourceLabel(source), languageLabel(language)]).toEqual([sourceText, languageText]);
  });

  it.each([
    [0, "scaleX(0)"],
    [0.001, "scaleX(0)"],
    [Math.sqrt(0.001), "scaleX(0.5)"],
    [1, "scaleX(1)"],
    [4, "scaleX(1)"],
    [Number.NaN, "scaleX(0)"],
  ])("draws a source level of %d as %s", async (level, transform) => {
    fake = await freshPage();
    const { SourceLevel } = await import("./index");
    page = await mount(<SourceLevel level={level} />);
    const fill = page.container.querySelector<HTMLElement>(".source-level-fill")!.style.transform;
    expect(fill.replace(/0\.5\d*/, "0.5")).toBe(transform);
  });
});
