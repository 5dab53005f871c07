import qrcode from "qrcode-generator";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Note } from "../lib/note-record";
import type { FakeCall, FakeShell } from "../shell/fake-shell";
import { freshPage } from "../test-support";
import { SHARE_HOST as HOST } from "./share-links";
import { byText, press, pressKey, pressOutside, render, tick, type Rendered } from "./test-render";

const NOW = Date.UTC(2025, 2, 7, 9, 0);
const TOKEN = "abcdefghijklmnopqrstuv";
const OTHER = "ZYXWVUTSRQPONMLKJIHGFE";
const NOTE_ID = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
const FOLDERS = [{ id: "f1", name: "Dự án" }];

function note(over: Partial<Note> = {}): Note {
  return {
    id: NOTE_ID,
    title: "Họp dự án",
    createdAt: "2025-03-06T08:00:00.000Z",
    updatedAt: "2025-03-06T09:00:00.000Z",
    duration: 600,
    groupID: "f1",
    summary: "Tóm tắt cuộc họp",
    transcript: "Lan: chào mọi người",
    transcriptSegments: [
      { id: "s1", timestamp: "00:00", startedAt: 0, audioSource: "microphone", rawText: "chào mọi người", cleanText: "chào mọi người", speaker: "Lan" },
    ],
    chatMessages: [{ id: "c1", role: "user", content: "Ai làm gì?", createdAt: "2025-03-06T09:10:00.000Z" }],
    ...over,
  };
}
const withDocuments = () => note({ documents: [{ id: "d1", kind: "email", markdown: "# Thư", createdAt: "2025-03-06T09:20:00.000Z" }] });

let fake: FakeShell;
let shown: Rendered | undefined;
let clipboard: { writeText: ReturnType<typeof vi.fn> };

async function openButton(n: Note = note(), signedIn = true) {
  const { default: ShareButton } = await import("./ShareButton");
  shown = await render(<ShareButton note={n} folders={FOLDERS} signedIn={signedIn} />);
  await press(shareButton());
  return ShareButton;
}
const shareButton = () => shown!.container.querySelector<HTMLButtonElement>(".share-button")!;
const panel = () => document.querySelector<HTMLElement>('[role="dialog"][aria-label="Chia sẻ ghi chú"]');
const createButton = () => panel()!.querySelector<HTMLButtonElement>(".share-create")!;
const partBox = (label: string) => byText(panel()!, "label", label)?.querySelector("input") ?? byText(panel()!, ".share-part", `${label}luôn có`)!.querySelector("input")!;
const shareCalls = (fn?: string) => fake.calls.filter((c) => c.command === "share_call" && (!fn || c.args.function === fn));
const linkLoads = () => fake.calls.filter((c) => c.command === "share_links");
const lastCall = (fn: string) => shareCalls(fn).at(-1)!;
const sent = (call: FakeCall) => call.wire.args as Record<string, unknown>;
const qr = () => panel()!.querySelector("svg[role='img']");
const rowTexts = () => [...panel()!.querySelectorAll(".share-row-main")].map((r) => r.textContent);
const errorLine = () => panel()!.querySelector('[role="alert"]')?.textContent ?? null;

const ROWS = [
  { token: TOKEN, parts: ["summary", "transcript"], views: 3, expires_at: "2025-04-06T09:00:00Z", created_at: "2025-03-07T09:00:00Z" },
  { token: OTHER, parts: ["summary"], views: 0, expires_at: null, created_at: "2025-03-01T09:00:00Z" },
];

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW });
  localStorage.clear();
  fake = (await freshPage())!;
  clipboard = { writeText: vi.fn(() => Promise.resolve()) };
  Object.defineProperty(navigator, "clipboard", { value: clipboard, configurable: true });
});
afterEach(() => {
  shown?.unmount();
  shown = undefined;
  fake.uninstall();
  vi.useRealTimers();
});

describe("share panel", () => {
  it("offers the parts a note has, summary always, and sends the chosen ones in their fixed order", async () => {
    fake.respond("share_links", () => []);
    fake.respond("share_call", () => ({ token: TOKEN }));
    await openButton(note());
    const offered = [...panel()!.querySelectorAll(".share-part")].map((l) => l.textContent);
    expect(offered).toEqual(["Tóm tắtluôn có", "Lời chép", "Hỏi đáp"]);
    const summary = partBox("Tóm tắt");
    expect([summary.checked, summary.disabled]).toEqual([true, true]);

    // Ticked chat first, then the transcript: sent in the parts' own order.
    await press(partBox("Hỏi đáp"));
    await press(partBox("Lời chép"));
    await press(createButton());
    expect(sent(lastCall("create_share")).p_parts).toEqual(["summary", "transcript", "chat"]);

    await press(partBox("Hỏi đáp"));
    await press(createButton());
    expect(sent(lastCall("create_share")).p_parts).toEqual(["summary", "transcript"]);
  });

  it("offers the AI documents of a note that has some, chosen at first", async () => {
    fake.respond("share_links", () => []);
    fake.respond("share_call", () => ({ token: TOKEN }));
    await openButton(withDocuments());
    const offered = [...panel()!.querySelectorAll(".share-part")].map((l) => l.textContent);
    expect(offered).toEqual(["Tóm tắtluôn có", "Tài liệu AI viết", "Lời chép", "Hỏi đáp"]);
    await press(createButton());
    const args = sent(lastCall("create_share"));
    expect(args.p_note).toBe(NOTE_ID.toLowerCase());
    expect(args.p_parts).toEqual(["summary", "documents"]);
    expect(args.p_expires_at).toBe("2025-04-06T09:00:00.000Z");
  });

  it("puts only the chosen parts in the snapshot", async () => {
    fake.respond("share_links", () => []);
    fake.respond("share_call", () => ({ token: TOKEN }));
    const { fromRecord } = await import("./record");
    await openButton(withDocuments());
    await press(partBox("Tài liệu AI viết"));
    await press(createButton());
    const summaryOnly = fromRecord(sent(lastCall("create_share")).p_snapshot).note;
    expect(summaryOnly.title).toBe("Họp dự án");
    expect(summaryOnly.summary).toBe("Tóm tắt cuộc họp");
    expect(summaryOnly.transcriptSegments ?? []).toEqual([]);
    expect(summaryOnly.chatMessages ?? []).toEqual([]);
    expect(summaryOnly.documents ?? []).toEqual([]);

    for (const part of ["Tài liệu AI viết", "Lời chép", "Hỏi đáp"]) await press(partBox(part));
    await press(createButton());
    const everything = fromRecord(sent(lastCall("create_share")).p_snapshot).note;
    expect(everything.transcriptSegments?.map((s) => s.cleanText)).toEqual(["chào mọi người"]);
    expect(everything.chatMessages?.map((m) => m.content)).toEqual(["Ai làm gì?"]);
    expect(everything.documents?.map((d) => d.markdown)).toEqual(["# Thư"]);
  });

  it.each([
    ["7 ngày", "2025-03-14T09:00:00.000Z"],
    ["30 ngày", "2025-04-06T09:00:00.000Z"],
    ["Không hết hạn", null],
  ])("sends the expiry %s", async (label, expiry) => {
    fake.respond("share_links", () => []);
    fake.respond("share_call", () => ({ token: TOKEN }));
    await openButton();
    await press(byText(panel()!, ".segmented button", label));
    expect(byText(panel()!, ".segmented button", label)!.getAttribute("aria-pressed")).toBe("true");
    await press(createButton());
    expect(sent(lastCall("create_share"))).toHaveProperty("p_expires_at", expiry);
  });

  it.each([
    [{ error: "quota" }, "Bạn đã có 100 link đang dùng. Thu hồi bớt link cũ để tạo link mới."],
    [{ error: "too_large" }, "Ghi chú quá lớn để chia sẻ (trên 4 MB). Thử bỏ lời chép."],
    [{}, "Chưa chia sẻ được ghi chú này."],
    [null, "Chưa chia sẻ được ghi chú này."],
    [{ token: "short" }, "Chưa chia sẻ được ghi chú này."],
  ])("shows the refusal of %j and makes no link current", async (answer, text) => {
    fake.respond("share_links", () => []);
    fake.respond("share_call", () => answer);
    await openButton();
    await press(createButton());
    expect(errorLine()).toBe(text);
    expect(qr()).toBeNull();
    expect(createButton().textContent).toBe("Tạo link");
    expect(linkLoads()).toHaveLength(1); // not reloaded
  });

  it("words a rejected command as the sync card does, and stays usable", async () => {
    fake.respond("share_links", () => []);
    fake.respond("share_call", () => {
      throw "offline";
    });
    await openButton();
    await press(createButton());
    expect(errorLine()).toBe("Chưa đồng bộ được vì không có mạng. Sẽ thử lại sau.");
    expect(createButton().disabled).toBe(false);
  });

  it("is busy while a link is made, then shows its code and address and lists it", async () => {
    let rows: unknown[] = [];
    fake.respond("share_links", () => rows);
    await openButton();
    await press(createButton());
    expect(createButton().textContent).toBe("Đang tạo…");
    expect(createButton().disabled).toBe(true);

    rows = [ROWS[0]];
    lastCall("create_share").resolve({ token: TOKEN });
    await tick();
    expect(createButton().textContent).toBe("Tạo thêm link mới");
    expect(panel()!.querySelector(".share-address-text")?.textContent).toBe(`${HOST}/n/${TOKEN}`);
    expect(qr()!.getAttribute("width")).toBe("148");
    // The code is the address's own.
    const code = qrcode(0, "M");
    code.addData(`https://${HOST}/n/${TOKEN}`);
    code.make();
    expect(qr()!.getAttribute("viewBox")).toBe(`0 0 ${code.getModuleCount() + 4} ${code.getModuleCount() + 4}`);
    expect(linkLoads().map((c) => c.args.noteId)).toEqual([NOTE_ID, NOTE_ID]);
    expect(byText(panel()!, ".share-section-title", "LINK ĐÃ TẠO")).toBeDefined();
    expect(rowTexts()).toEqual(["Tóm tắt · Lời chépTạo 7/3 · 3 lượt xem · hết hạn 6/4"]);
  });

  it("lists the note's links, makes a clicked one current, and keeps rows when a reload fails", async () => {
    fake.respond("share_links", () => ROWS);
    await openButton();
    expect(rowTexts()).toEqual(["Tóm tắt · Lời chépTạo 7/3 · 3 lượt xem · hết hạn 6/4", "Tóm tắtTạo 1/3 · 0 lượt xem · không hết hạn"]);
    expect(qr()).toBeNull();
    const second = panel()!.querySelectorAll<HTMLButtonElement>(".share-row-main")[1];
    expect(second.title).toBe("Hiện link và mã QR");
    await press(second);
    expect(panel()!.querySelector(".share-address-text")?.textContent).toBe(`${HOST}/n/${OTHER}`);

    fake.respond("share_links", () => {
      throw "offline";
    });
    fake.respond("share_call", () => ({}));
    await press(panel()!.querySelectorAll('[aria-label="Cập nhật link"]')[0]);
    expect(rowTexts()).toHaveLength(2);
    expect(errorLine()).toBeNull();
  });

  it("updates a link with the current choices, and does not reload after a refusal", async () => {
    fake.respond("share_links", () => ROWS);
    fake.respond("share_call", () => ({ error: "not_found" }));
    await openButton();
    const update = panel()!.querySelectorAll<HTMLButtonElement>('[aria-label="Cập nhật link"]')[1];
    expect(update.title).toBe("Cập nhật: đưa nội dung và lựa chọn hiện tại vào link này");
    await press(byText(panel()!, ".segmented button", "7 ngày"));
    await press(update);
    const args = sent(lastCall("update_share"));
    expect(args.p_token).toBe(OTHER);
    expect(args.p_parts).toEqual(["summary"]);
    expect(args.p_expires_at).toBe("2025-03-14T09:00:00.000Z");
    expect(args).toHaveProperty("p_snapshot");
    expect(errorLine()).toBe("Link này không còn dùng được.");
    expect(linkLoads()).toHaveLength(1);

    fake.respond("share_call", () => ({}));
    await press(update);
    expect(errorLine()).toBeNull();
    expect(linkLoads()).toHaveLength(2);
  });

  it("revoking the current link hides its code; revoking another keeps it", async () => {
    let rows = ROWS;
    fake.respond("share_links", () => rows);
    fake.respond("share_call", () => null);
    await openButton();
    await press(panel()!.querySelectorAll(".share-row-main")[0]);
    expect(qr()).not.toBeNull();

    const revoke = (i: number) => panel()!.querySelectorAll<HTMLButtonElement>('[aria-label="Thu hồi link"]')[i];
    expect(revoke(1).title).toBe("Thu hồi: link thôi dùng được");
    rows = [ROWS[0]];
    await press(revoke(1));
    expect(sent(lastCall("revoke_share"))).toEqual({ p_token: OTHER });
    expect(qr()).not.toBeNull();
    expect(rowTexts()).toHaveLength(1);

    rows = [];
    await press(revoke(0));
    expect(sent(lastCall("revoke_share"))).toEqual({ p_token: TOKEN });
    expect(qr()).toBeNull();
    expect(createButton().textContent).toBe("Tạo link");
    expect(byText(panel()!, ".share-section-title", "LINK ĐÃ TẠO")).toBeUndefined();
  });

  it("disables the row buttons while an action runs", async () => {
    fake.respond("share_links", () => ROWS);
    await openButton();
    await press(panel()!.querySelectorAll('[aria-label="Thu hồi link"]')[0]);
    const rowButtons = [...panel()!.querySelectorAll<HTMLButtonElement>(".share-row .icon-btn")];
    expect(rowButtons.map((b) => b.disabled)).toEqual([true, true, true, true]);
    lastCall("revoke_share").resolve(null);
    await tick();
    expect(rowButtons.map((b) => b.disabled)).toEqual([false, false, false, false]);
  });

  it("copies the full address and says so for 1.6 s; a failed copy is reported", async () => {
    fake.respond("share_links", () => ROWS);
    await openButton();
    await press(panel()!.querySelectorAll(".share-row-main")[0]);
    const copy = () => panel()!.querySelector<HTMLButtonElement>(".share-address button")!;
    expect(copy().textContent).toBe("Chép");
    await press(copy());
    expect(clipboard.writeText).toHaveBeenCalledWith(`https://${HOST}/n/${TOKEN}`);
    expect(copy().textContent).toBe("Đã chép");
    await tick(1_599);
    expect(copy().textContent).toBe("Đã chép");
    await tick(1);
    expect(copy().textContent).toBe("Chép");

    clipboard.writeText.mockImplementation(() => Promise.reject(new Error("denied")));
    await press(copy());
    expect(copy().textContent).toBe("Chép");
    expect(errorLine()).toBe("Không chép được link.");
  });

  it("asks a signed-out user to sign in and lists nothing", async () => {
    await openButton(note(), false);
    expect(panel()!.querySelector(".share-head")?.textContent).toBe("Chia sẻ ghi chúAi có link đều xem được, không cần tài khoản.");
    expect(panel()!.querySelector(".share-signed-out")?.textContent).toBe(
      "Hãy đăng nhập tài khoản Quorvane (góc trái dưới) để chia sẻ ghi chú.",
    );
    expect(panel()!.querySelector(".share-create, .share-part")).toBeNull();
    expect(linkLoads()).toHaveLength(0);
  });
});

describe("share button", () => {
  it("opens and closes its panel: second press, outside press, Escape, close button, another note", async () => {
    fake.respond("share_links", () => []);
    const ShareButton = await openButton();
    expect(shareButton().textContent).toBe("Chia sẻ");
    expect(shareButton().title).toBe("Gửi ghi chú bằng link hoặc mã QR, người nhận không cần tài khoản");
    expect(panel()).not.toBeNull();
    await press(shareButton());
    expect(panel()).toBeNull();

    const closers: [string, () => Promise<void>][] = [
      ["outside press", () => pressOutside()],
      ["Escape", () => pressKey("Escape")],
      ["close button", () => press(panel()!.querySelector('[aria-label="Đóng"]'))],
      ["another note", () => shown!.rerender(<ShareButton note={note({ id: "other" })} folders={FOLDERS} signedIn />)],
    ];
    for (const [what, close] of closers) {
      await press(shareButton());
      expect(panel(), what).not.toBeNull();
      await step(close);
      expect(panel(), what).toBeNull();
    }
  });

  it("resets the choices when it opens again, and a press inside does not close it", async () => {
    fake.respond("share_links", () => []);
    await openButton();
    await press(partBox("Lời chép"));
    await press(byText(panel()!, ".segmented button", "7 ngày"));
    await step(async () => void panel()!.dispatchEvent(new Event("pointerdown", { bubbles: true })));
    expect(partBox("Lời chép").checked).toBe(true);
    await press(shareButton());
    await press(shareButton());
    expect(partBox("Lời chép").checked).toBe(false);
    expect(byText(panel()!, ".segmented button", "30 ngày")!.getAttribute("aria-pressed")).toBe("true");
  });
});

const step = async (run: () => Promise<void>) => {
  await run();
  await tick();
};
