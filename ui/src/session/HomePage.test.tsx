import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { automaticMeetingTitle } from "../notes";
import { byText, click, mount, type Mounted } from "../test-support";
import { block, entry, interim, testModel } from "./test-session";
import HomePage from "./HomePage";
import type { SessionPageModel } from "./session-model";

let page: Mounted | undefined;
afterEach(() => {
  page?.unmount();
  page = undefined;
});

const setPage = vi.fn();
beforeEach(() => setPage.mockClear());
async function show(model: SessionPageModel) {
  if (!page) page = await mount(<HomePage model={model} setPage={setPage} />);
  else await act(async () => page!.root.render(<HomePage model={model} setPage={setPage} />));
}
const startButton = () => page!.container.querySelector<HTMLButtonElement>('[aria-label="Bắt đầu tóm tắt cuộc họp"]')!;
const dialog = () => document.querySelector<HTMLFormElement>('[role="dialog"][aria-label="Lưu cuộc họp"]');
const titleField = () => dialog()!.querySelector<HTMLInputElement>('input[name="title"]')!;

async function type(input: HTMLInputElement | HTMLSelectElement, value: string) {
  await act(async () => {
    const proto = input instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(input, value);
    input.dispatchEvent(new Event(input instanceof HTMLSelectElement ? "change" : "input", { bubbles: true }));
  });
}

describe("home page, idle", () => {
  it.each([
    [true, false, true],
    [false, false, false],
    [true, true, false],
    [false, true, false],
  ])("canStartMeeting %s, busy %s: start button enabled %s", async (canStartMeeting, busy, enabled) => {
    const model = testModel({ canStartMeeting, busy });
    await show(model);
    expect(startButton().disabled).toBe(!enabled);
    await click(startButton());
    expect(model.startMeeting).toHaveBeenCalledTimes(enabled ? 1 : 0);
  });

  it("shows the status until the worker is ready, then only a start error", async () => {
    await show(testModel({ ready: false, status: "Đang kết nối…", startError: "" }));
    expect(page!.container.querySelector('[role="status"]')?.textContent).toBe("Đang kết nối…");
    await show(testModel({ ready: true, status: "Sẵn sàng sử dụng", startError: "Không ghi âm được: bận" }));
    expect(page!.container.querySelector('[role="status"]')).toBeNull();
    expect(page!.container.querySelector('[role="alert"]')?.textContent).toBe("Không ghi âm được: bận");
  });
});

describe("home page, meeting", () => {
  const meeting = (changes: Partial<SessionPageModel> = {}) =>
    testModel({ meetingActive: true, capturing: true, meetingStartedAt: Date.parse("2026-12-17T02:05:00Z"), ...changes });

  it("heads each translation by its kind and state, and each interim line by its live translation", async () => {
    const entries = [
      entry("e1", "We ship on Friday.", { speaker: "Minh" }),
      entry("e2", "Then we test.", { speaker: "Lan", speakerProvisional: true, audioSource: "system" }),
      entry("e3", "Any questions?"),
      entry("e4", "Budget is fine."),
      entry("e5", "Let us wrap up."),
    ];
    const blocks = [
      block("p1", "paragraph", ["e1", "e2"], "Chúng ta phát hành thứ Sáu. Sau đó kiểm thử."),
      block("e3", "live", ["e3"], "Có câu hỏi nào không?", { pending: true }),
      block("e4", "live", ["e4"], "Ngân sách ổn."),
      block("p2", "paragraph", ["e5"], "Đang chuẩn hóa và dịch cả đoạn…", { pending: true }),
      block("i1", "live", ["i1"], "Tôi nghĩ"),
    ];
    const interims = [interim("i1", "I think", { source: "microphone", speaker: "Minh" }), interim("i2", "Okay so", { source: "system" })];
    await show(meeting({ entries, translationBlocks: blocks, interimTranscripts: interims }));

    const cards = [...page!.container.querySelectorAll(".transcript-entry")].map((card) => ({
      meta: card.querySelector(".entry-meta")!.textContent!.replace(/^[^·]*· /, card.classList.contains("interim") ? "" : "… · "),
      text: card.querySelector(".entry-text")?.textContent,
      heading: card.querySelector(".translation-heading")?.textContent ?? null,
      translation: card.querySelector(".entry-translation p")?.textContent ?? null,
    }));
    expect(cards).toEqual([
      { meta: "… · Mic · Minh", text: "We ship on Friday.", heading: null, translation: null },
      { meta: "… · System · Lan (tạm)", text: "Then we test.", heading: "TIẾNG VIỆT · BẢN DỊCH THEO ĐOẠN", translation: "Chúng ta phát hành thứ Sáu. Sau đó kiểm thử." },
      { meta: "… · Mic · Chưa xác định người nói", text: "Any questions?", heading: "TIẾNG VIỆT · ĐANG DỊCH TRỰC TIẾP", translation: "Có câu hỏi nào không?" },
      { meta: "… · Mic · Chưa xác định người nói", text: "Budget is fine.", heading: "TIẾNG VIỆT · DỊCH TRỰC TIẾP", translation: "Ngân sách ổn." },
      { meta: "… · Mic · Chưa xác định người nói", text: "Let us wrap up.", heading: "TIẾNG VIỆT · ĐANG DỊCH CẢ ĐOẠN", translation: "Đang chuẩn hóa và dịch cả đoạn…" },
      { meta: "Mic · Minh (tạm)", text: "I think", heading: "TIẾNG VIỆT · ĐANG DỊCH TRỰC TIẾP", translation: "Tôi nghĩ" },
      { meta: "System", text: "Okay so", heading: null, translation: null },
    ]);
    const states = [...page!.container.querySelectorAll(".interim .interim-state")].map((s) => s.textContent);
    expect(states).toEqual(["ĐANG DỊCH", "ĐANG NHẬN DIỆN"]);
    expect(page!.container.querySelector(".entry-time")?.textContent).toMatch(/^\d{2}:\d{2}$/);
    expect(page!.container.querySelector(".panel-count")?.textContent).toBe("5 câu · 2 đoạn dịch");
  });

  it("updates a card when its translation finishes while an interim line changes", async () => {
    const entries = [entry("e1", "Hello there.")];
    const pending = [block("p1", "paragraph", ["e1"], "Đang chuẩn hóa và dịch cả đoạn…", { pending: true })];
    await show(meeting({ entries, translationBlocks: pending, interimTranscripts: [interim("i", "How")] }));
    await show(meeting({ entries, translationBlocks: pending, interimTranscripts: [interim("i", "How are")] }));
    expect(page!.container.querySelector(".interim .entry-text")?.textContent).toBe("How are");
    const done = [block("p1", "paragraph", ["e1"], "Xin chào.")];
    await show(meeting({ entries, translationBlocks: done, interimTranscripts: [interim("i", "How are you")] }));
    expect(page!.container.querySelector(".transcript-entry .translation-heading")?.textContent).toBe("TIẾNG VIỆT · BẢN DỊCH THEO ĐOẠN");
    expect(page!.container.querySelector(".transcript-entry .entry-translation p")?.textContent).toBe("Xin chào.");
  });

  it("keeps a long meeting's cards in order, each once, the interim lines last, and adds a card without redrawing the others", async () => {
    const entries = Array.from({ length: 120 }, (_, i) => entry(`e${i}`, `Line ${i}.`));
    const texts = () => [...page!.container.querySelectorAll(".transcript-entry .entry-text")].map((p) => p.textContent);
    const card = (id: string) => page!.container.querySelector(`[data-entry-id="${id}"]`);
    await show(meeting({ entries, interimTranscripts: [interim("i", "And then")] }));
    expect(texts()).toEqual([...entries.map((e) => e.sourceText), "And then"]);
    const kept = ["e0", "e49", "e50", "e119"].map((id) => [id, card(id)] as const);

    const more = [...entries, entry("e120", "Line 120.")];
    await show(meeting({ entries: more, interimTranscripts: [interim("i2", "So")], translationBlocks: [block("e60", "live", ["e60"], "Dòng 60.")] }));
    expect(texts()).toEqual([...more.map((e) => e.sourceText), "So"]);
    for (const [id, node] of kept) expect(card(id), id).toBe(node);
    expect(card("e60")?.querySelector(".entry-translation p")?.textContent).toBe("Dòng 60.");
    expect(page!.container.querySelector(".panel-count")?.textContent).toBe("121 câu · 0 đoạn dịch");
  });

  it("tells where speech will appear, and offers the Dịch switch only for a foreign language", async () => {
    await show(meeting({ sourceLanguage: "vi" }));
    expect(page!.container.querySelector(".transcript-empty")?.textContent).toBe("Lời nói sẽ xuất hiện tại đây ngay khi nhận diện được…");
    expect(page!.container.querySelector(".panel-switch")).toBeNull();
    const model = meeting({ sourceLanguage: "en", translateForeign: true });
    await show(model);
    expect(page!.container.querySelector(".panel-switch")?.textContent).toBe("Dịch");
    await click(page!.container.querySelector(".panel-switch input"));
    expect(model.setTranslateForeign).toHaveBeenCalledWith(false);
  });

  it("shows the summary by its headings, or the placeholder while it is empty", async () => {
    await show(meeting({ overallSummary: "" }));
    expect(page!.container.querySelector(".summary-placeholder")?.textContent).toBe(
      "Tổng quan sẽ được cập nhật liên tục để phản ánh toàn bộ nội dung cuộc họp.",
    );
    const model = meeting({ overallSummary: "Ý CHÍNH\n- Ra mắt thứ Sáu", canSummarizeNow: true });
    await show(model);
    expect(page!.container.querySelector(".live-summary-section h4")?.textContent).toBe("Ý CHÍNH");
    await click(byText(page!.container, "button", "Cập nhật tóm tắt"));
    expect(model.summarizeNow).toHaveBeenCalled();
  });
});

describe("save dialog", () => {
  const meeting = (changes: Partial<SessionPageModel> = {}) =>
    testModel({
      meetingActive: true,
      capturing: true,
      meetingStartedAt: Date.parse("2026-12-17T02:05:00Z"),
      noteGroups: [
        { id: "f1", name: "Công việc" },
        { id: "f2", name: "Cá nhân" },
      ],
      ...changes,
    });
  const automatic = automaticMeetingTitle(Date.parse("2026-12-17T02:05:00Z"));

  async function open(model: SessionPageModel) {
    await show(model);
    await click(byText(page!.container, "button", "Kết thúc & lưu"));
  }

  it("starts from the automatic title, asks for a name and takes the suggestion when it arrives", async () => {
    const model = meeting({ titlePending: true });
    await open(model);
    expect(automatic.startsWith("Cuộc họp · ")).toBe(true);
    expect(titleField().value).toBe(automatic);
    expect(model.suggestTitleNow).toHaveBeenCalledTimes(1);
    expect(dialog()!.querySelector(".title-pending")?.textContent).toBe("Đang đặt tên…");

    await show({ ...model, titlePending: false, suggestedTitle: "Kế hoạch ra mắt" });
    expect(titleField().value).toBe("Kế hoạch ra mắt");
    const chips = [...dialog()!.querySelectorAll(".title-chip")];
    expect(chips.map((c) => [c.textContent, c.getAttribute("aria-pressed")])).toEqual([
      ["Kế hoạch ra mắt", "true"],
      [automatic, "false"],
    ]);
    expect(model.suggestTitleNow).toHaveBeenCalledTimes(1);
  });

  it("keeps what the user typed when a suggestion arrives, and saves it in the chosen folder", async () => {
    const model = meeting();
    await open(model);
    await type(titleField(), "Họp với khách");
    await show({ ...model, suggestedTitle: "Kế hoạch ra mắt" });
    expect(titleField().value).toBe("Họp với khách");
    await type(dialog()!.querySelector("select")!, "f2");
    await act(async () => dialog()!.requestSubmit());
    expect(model.stop).toHaveBeenCalledWith({ title: "Họp với khách", groupID: "f2" });
    expect(dialog()).toBeNull();
  });

  it("opens with a suggestion already made and saves it without a folder", async () => {
    const model = meeting({ suggestedTitle: "Kế hoạch ra mắt" });
    await open(model);
    expect(model.suggestTitleNow).not.toHaveBeenCalled();
    expect(titleField().value).toBe("Kế hoạch ra mắt");
    await click(byText(dialog()!, "button", automatic));
    expect(titleField().value).toBe(automatic);
    await show({ ...model, suggestedTitle: "Tên khác" });
    expect(titleField().value).toBe(automatic);
    await click(byText(dialog()!, "button", "Dừng, tóm tắt & lưu"));
    expect(model.stop).toHaveBeenCalledWith({ title: automatic, groupID: null });
  });

  it("discards only after the question, and goes on recording otherwise", async () => {
    const model = meeting();
    await open(model);
    await click(byText(dialog()!, "button", "Tiếp tục ghi"));
    expect(dialog()).toBeNull();
    expect(model.stop).not.toHaveBeenCalled();

    await click(byText(page!.container, "button", "Kết thúc & lưu"));
    await click(byText(dialog()!, "button", "Dừng, không lưu"));
    expect(dialog()!.textContent).toContain("Bỏ cuộc họp này?");
    expect(dialog()!.textContent).toContain("Bản ghi và bản tóm tắt sẽ bị xóa vĩnh viễn.");
    await click(byText(dialog()!, "button", "Quay lại"));
    expect(byText(dialog()!, "button", "Bỏ cuộc họp")).toBeUndefined();
    await click(byText(dialog()!, "button", "Dừng, không lưu"));
    await click(byText(dialog()!, "button", "Bỏ cuộc họp"));
    expect(model.stop).toHaveBeenCalledTimes(1);
    expect(model.stop).toHaveBeenCalledWith(undefined, true);
    expect(dialog()).toBeNull();
  });

  it("a press on the backdrop closes it and recording goes on", async () => {
    const model = meeting();
    await open(model);
    const backdrop = document.querySelector(".dialog-backdrop")!;
    await act(async () => backdrop.dispatchEvent(new MouseEvent("mousedown", { bubbles: true })));
    expect(dialog()).toBeNull();
    expect(model.stop).not.toHaveBeenCalled();
  });
});
