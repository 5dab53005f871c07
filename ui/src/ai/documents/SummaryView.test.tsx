import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { MeetingSummary } from "../../lib/note-record";
import { click, mount, type Mounted } from "../../test-support";
import SummaryView from "./SummaryView";

let page: Mounted | undefined;
afterEach(() => {
  page?.unmount();
  page = undefined;
});

const summary = (): MeetingSummary => ({
  tldr: "Chốt phương án A.",
  keyPoints: [
    { id: "k1", text: "Chi phí giảm 20%", evidenceIds: ["s1", "s2", "s3"] },
    { id: "k2", text: "Cần thêm người", evidenceIds: [] },
  ],
  decisions: [{ id: "d1", text: "Dùng A", evidenceIds: ["s2"] }],
  tentativeDecisions: [],
  unresolvedTopics: [
    { id: "u1", text: "Nhà cung cấp", topic: "Nhà cung cấp", options: ["X", "Y"], status: "No final decision", evidenceIds: ["s4"] },
  ],
  actionItems: [
    { id: "a1", owner: "Hà", task: "Gửi báo giá", deadline: "thứ Sáu", evidenceIds: ["s5"] },
    { id: "a2", owner: null, task: "Đặt phòng", deadline: null, evidenceIds: [] },
  ],
  openQuestions: [],
  deferred: [{ id: "f1", text: "Mở rộng", target: "quý 4", evidenceIds: [] }],
});

const labels: Record<string, string> = { s1: "09:05", s2: "09:10" };

async function render(props: Partial<Parameters<typeof SummaryView>[0]> = {}) {
  page = await mount(<SummaryView summary={summary()} showEvidence editable={false} evidenceLabel={(id) => labels[id]} {...props} />);
  return page.container;
}

const sectionTexts = (root: HTMLElement) =>
  [...root.querySelectorAll("section")].map((s) => [s.querySelector("h3")!.textContent, [...s.querySelectorAll(".summary-line, .summary-tldr")].map((l) => l.textContent)]);

describe("what the summary shows", () => {
  it("sections in order, empty ones hidden, items in their shown form", async () => {
    const root = await render();
    expect(sectionTexts(root)).toEqual([
      ["Tóm tắt nhanh", ["Chốt phương án A."]],
      ["Ý chính", ["Chi phí giảm 20%", "Cần thêm người"]],
      ["Quyết định", ["Dùng A"]],
      ["Vấn đề chưa chốt", ["Nhà cung cấp", "Lựa chọn: X, Y", "Chưa có quyết định cuối cùng"]],
      ["Việc cần làm", ["Hà → Gửi báo giá → thứ Sáu", "Đặt phòng"]],
      ["Tạm hoãn", ["Mở rộng → quý 4"]],
    ]);
  });

  it("a summary from another version with missing or odd members still shows what it can", async () => {
    const odd = { keyPoints: [{ text: "Chỉ có chữ" }, null, "lạ"], decisions: "không phải danh sách", actionItems: [{ task: "Việc", evidenceIds: "s1" }] };
    const root = await render({ summary: odd as unknown as MeetingSummary, onEvidence: () => {} });
    expect(sectionTexts(root)).toEqual([
      ["Ý chính", ["Chỉ có chữ"]],
      ["Việc cần làm", ["Việc"]],
    ]);
    expect(root.querySelector(".summary-evidence")).toBeNull();
  });

  it.each<[string, boolean, boolean, string[]]>([
    ["evidence shown", true, true, ["09:05 +2", "09:10", "Xem timestamp", "Xem timestamp"]],
    ["evidence hidden", false, true, []],
    ["no evidence handler", true, false, []],
  ])("%s", async (_name, showEvidence, handled, buttons) => {
    const onEvidence = vi.fn();
    const root = await render({ showEvidence, onEvidence: handled ? onEvidence : undefined });
    const shown = [...root.querySelectorAll<HTMLButtonElement>(".summary-evidence")];
    expect(shown.map((b) => b.textContent)).toEqual(buttons);
    if (shown.length) {
      expect(shown[0].title).toBe("Mở đoạn transcript làm bằng chứng");
      await click(shown[0]);
      expect(onEvidence).toHaveBeenCalledWith(["s1", "s2", "s3"]);
    }
  });
});

function type(box: HTMLTextAreaElement, value: string) {
  act(() => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(box, value);
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
const pressOutside = () => act(() => void document.body.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));

describe("editing a section", () => {
  it.each<[string, string, Array<[string, string]>, Partial<MeetingSummary>]>([
    ["tldr trimmed", "Chỉnh sửa tóm tắt nhanh", [["Tóm tắt nhanh", "  Mới  "]], { tldr: "Mới" }],
    [
      "bullets trimmed, emptied ones removed",
      "Chỉnh sửa ý chính",
      [["Ý chính", " Chi phí giảm 25% "], ["Ý chính#2", "   "]],
      { keyPoints: [{ id: "k1", text: "Chi phí giảm 25%", evidenceIds: ["s1", "s2", "s3"] }] },
    ],
    [
      "action item: blank owner and deadline become none; an empty task removes the item",
      "Chỉnh sửa việc cần làm",
      [["Người phụ trách", "  "], ["Hạn hoàn thành", ""], ["Việc cần làm", "Gửi báo giá mới"], ["Việc cần làm#2", " "]],
      { actionItems: [{ id: "a1", owner: null, task: "Gửi báo giá mới", deadline: null, evidenceIds: ["s5"] }] },
    ],
    [
      "unresolved topic: topic becomes the text, options split at commas",
      "Chỉnh sửa vấn đề chưa chốt",
      [["Vấn đề", " Đối tác "], ["Các lựa chọn, cách nhau bằng dấu phẩy", "X, , Z ,"]],
      { unresolvedTopics: [{ id: "u1", text: "Đối tác", topic: "Đối tác", options: ["X", "Z"], status: "No final decision", evidenceIds: ["s4"] }] },
    ],
    ["deferred keeps its target", "Chỉnh sửa tạm hoãn", [["Tạm hoãn", "Mở rộng sang miền Bắc"]], { deferred: [{ id: "f1", text: "Mở rộng sang miền Bắc", target: "quý 4", evidenceIds: [] }] }],
  ])("%s", async (_name, button, edits, expected) => {
    const onChange = vi.fn();
    const root = await render({ editable: true, onChange });
    await click(root.querySelector(`[aria-label="${button}"]`));
    for (const [label, value] of edits) {
      const [name, nth] = label.split("#");
      const boxes = root.querySelectorAll<HTMLTextAreaElement>(`textarea[aria-label="${name}"]`);
      type(boxes[nth ? Number(nth) - 1 : 0], value);
    }
    // A press inside the section keeps editing.
    act(() => void root.querySelector("textarea")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(onChange).not.toHaveBeenCalled();
    pressOutside();
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange.mock.calls[0][0]).toEqual({ ...summary(), ...expected });
    expect(root.querySelector("textarea")).toBeNull();
  });

  it("ending without a change calls nothing; not editable shows no edit buttons", async () => {
    const onChange = vi.fn();
    let root = await render({ editable: true, onChange });
    expect(root.querySelectorAll(".summary-edit")).toHaveLength(6);
    await click(root.querySelector('[aria-label="Chỉnh sửa quyết định"]'));
    pressOutside();
    expect(onChange).not.toHaveBeenCalled();
    page!.unmount();
    root = await render({ editable: false, onChange });
    expect(root.querySelectorAll(".summary-edit")).toHaveLength(0);
  });
});
