import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { FakeShell } from "../../shell/fake-shell";
import { byText, click, flush, freshPage, mount, type Mounted } from "../../test-support";
import type { SessionPageModel } from "../session-model";
import { testModel } from "../test-session";

let fake: FakeShell | undefined;
let page: Mounted | undefined;

const gateMessages = () => fake!.calls.filter((c) => c.command === "send_worker").map((c) => c.wire.payload);

async function load(stored?: string) {
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem("quorvane.micGateDb", stored);
  fake = await freshPage();
  fake!.respond("send_worker", () => null);
  return import("./index");
}

async function openMicrophoneMenu(model: SessionPageModel) {
  const { AudioSourceControls } = await import("./index");
  page = await mount(<AudioSourceControls model={model} />);
  const button = byText(page.container, "button", "Micro")!;
  await click(button);
  return { button, panel: document.querySelector<HTMLElement>('[role="dialog"][aria-label="Micro"]')! };
}

beforeEach(() => localStorage.clear());
afterEach(() => {
  page?.unmount();
  page = undefined;
  fake?.uninstall();
});

describe("microphone gate store", () => {
  it.each([
    ["-75", -60],
    ["abc", null],
    ["-33.4", -33],
    ["-33.5", -33],
    ["-10", -20],
    ["-45", -45],
    ["", null],
    ["Infinity", null],
    [undefined, null],
  ])("reads a stored %j as %j and tells the worker so", async (stored, expected) => {
    const gate = await load(stored);
    expect(gate.micGate()).toBe(expected);
    gate.sendMicGate();
    await flush();
    expect(gateMessages()).toEqual([{ type: "mic_gate", threshold_db: expected }]);
  });

  it("stores a changed threshold clamped and whole, sends it, and forgets it when switched off", async () => {
    const gate = await load();
    gate.setMicGate(-28.6);
    expect(localStorage.getItem("quorvane.micGateDb")).toBe("-29");
    gate.setMicGate(-90);
    expect(localStorage.getItem("quorvane.micGateDb")).toBe("-60");
    gate.setMicGate(null);
    expect(localStorage.getItem("quorvane.micGateDb")).toBeNull();
    await flush();
    expect(gateMessages().map((m) => (m as { threshold_db: number | null }).threshold_db)).toEqual([-29, -60, null]);
  });
});

describe("microphone menu", () => {
  it.each([
    [null, "Micro · Họp nhiều người"],
    ["-28", "Micro · Phòng ồn"],
    ["-45", "Micro · Yên tĩnh"],
    ["-33", "Micro · lọc dưới -33 dB"],
  ])("with the stored threshold %j is hinted %j", async (stored, hint) => {
    await load(stored ?? undefined);
    const { button } = await openMicrophoneMenu(testModel());
    expect(button.getAttribute("title")).toBe(hint);
  });

  it("shows a threshold of no preset as the selected custom row", async () => {
    await load("-33");
    const { panel } = await openMicrophoneMenu(testModel({ capturing: true, microphoneOn: true }));
    const rows = [...panel.querySelectorAll('[role="radiogroup"] label')];
    expect(rows.map((r) => r.querySelector(".source-row-label")?.textContent)).toEqual(["Họp nhiều người", "Phòng ồn", "Yên tĩnh", "Tùy chỉnh"]);
    const checked = rows.filter((r) => r.querySelector<HTMLInputElement>("input")!.checked);
    expect(checked).toHaveLength(1);
    expect(checked[0].textContent).toBe("Tùy chỉnhLọc tiếng nhỏ hơn -33 dB · chỉnh trong Cài đặt");
  });

  it.each([
    [false, 1],
    [true, 0],
  ])("choosing Phòng ồn during a capture with the microphone on=%s sets -28 and switches it on (%i toggles)", async (on, toggles) => {
    await load();
    const model = testModel({ capturing: true, microphoneOn: on });
    const { button, panel } = await openMicrophoneMenu(model);
    const noisy = [...panel.querySelectorAll("label")].find((l) => l.textContent?.startsWith("Phòng ồn"))!;
    await click(noisy.querySelector("input"));
    expect(localStorage.getItem("quorvane.micGateDb")).toBe("-28");
    expect(button.getAttribute("title")).toBe("Micro · Phòng ồn");
    expect(gateMessages()).toEqual([{ type: "mic_gate", threshold_db: -28 }]);
    expect(model.toggleMicrophone).toHaveBeenCalledTimes(toggles);
    expect(noisy.querySelector<HTMLInputElement>("input")!.checked).toBe(true);
  });

  it.each([
    // level 0.1 is -20 dB, 0.01 is -40 dB
    [0.1, true, true, "passes", 100],
    [0.01, true, true, "", 50],
    [0.1, false, true, "", 0],
    [0.1, true, false, "", 0],
  ])("meters level %d (capturing %s, microphone on %s) against -33 dB", async (level, capturing, on, passes, width) => {
    await load("-33");
    const { panel } = await openMicrophoneMenu(testModel({ capturing, microphoneOn: on, audioLevels: { microphone: level, system: 0 } }));
    const meter = panel.querySelector<HTMLElement>(".mic-gate-meter")!;
    expect(meter.classList.contains("passes")).toBe(passes === "passes");
    expect(meter.querySelector<HTMLElement>(".mic-gate-fill")!.style.width).toBe(`${width}%`);
    expect(meter.querySelector<HTMLElement>(".mic-gate-mark")!.style.left).toBe("67.5%");
    const live = capturing && on;
    expect(panel.querySelector(".source-gate .source-note")?.textContent).toBe(
      live ? "Vạch sáng khi giọng đủ to để được ghi; vạch đứng là ngưỡng lọc." : "Bắt đầu ghi để xem mức âm so với ngưỡng lọc.",
    );
  });

  it("has no meter while the gate is off, and the switch row follows the capture", async () => {
    await load();
    const { panel } = await openMicrophoneMenu(testModel());
    expect(panel.querySelector(".mic-gate-meter")).toBeNull();
    const micSwitch = panel.querySelector<HTMLInputElement>('[role="switch"]')!;
    expect(micSwitch.disabled).toBe(true);
    expect(micSwitch.closest("label")?.textContent).toBe("MicroBật khi bắt đầu ghi");
  });
});
