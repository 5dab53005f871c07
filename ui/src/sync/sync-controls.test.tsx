import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Note } from "../lib/note-record";
import type { FakeShell } from "../shell/fake-shell";
import { freshPage } from "../test-support";
import { SHARE_HOST as HOST } from "./share-links";
import { testEngine, type TestEngine } from "./test-engine";
import { byText, press, pressOutside, render, tick, typeInto, type Rendered } from "./test-render";

const TOKEN = "abcdefghijklmnopqrstuv";
const EXPLAIN =
  "Ghi chú này được lưu vào tài khoản Quorvane để mở trên iPhone và máy khác đăng nhập cùng tài khoản. Âm thanh và ảnh chụp màn hình vẫn chỉ ở máy này.";
const STOP = "Bản trên tài khoản sẽ bị xoá. Ghi chú vẫn còn trên máy này; máy khác giữ bản của chúng nhưng thôi đồng bộ.";

let fake: FakeShell;
let shown: Rendered | undefined;
let engine: TestEngine;

beforeEach(async () => {
  vi.useFakeTimers({ now: new Date(2025, 2, 7, 14, 5) });
  localStorage.clear();
  fake = (await freshPage())!;
  engine = testEngine();
});
afterEach(() => {
  shown?.unmount();
  shown = undefined;
  fake.uninstall();
  vi.useRealTimers();
});

/** The engine's state changes, as after a run or a user's action elsewhere. */
async function changeEngine(changes: Parameters<TestEngine["set"]>[0]) {
  await act(async () => engine.set(changes));
  await tick();
}

const bubble = () => document.querySelector<HTMLElement>(".sync-bubble");

describe("note sync button", () => {
  async function showButton(noteId = "n1") {
    const { default: NoteSyncButton } = await import("./NoteSyncButton");
    shown = await render(<NoteSyncButton engine={engine} noteId={noteId} />);
    return NoteSyncButton;
  }
  const button = () => shown!.container.querySelector<HTMLButtonElement>(".note-sync-icon")!;

  it("shows whether the note syncs, following the engine", async () => {
    await showButton();
    expect(button().className).toBe("icon-btn note-sync-icon");
    expect(button().getAttribute("aria-label")).toBe("Chưa đồng bộ");
    expect(button().title).toBe("Chưa đồng bộ. Bấm để đồng bộ ghi chú này với iPhone và máy khác.");
    await tick();
    await changeEngine({ synced: ["n1"] });
    expect(button().className).toBe("icon-btn note-sync-icon selected");
    expect(button().getAttribute("aria-label")).toBe("Đang đồng bộ");
    expect(button().title).toBe("Đang đồng bộ với iPhone và máy khác của tài khoản Quorvane. Bấm để thôi đồng bộ.");
  });

  it("explains syncing the first time, and enables only after the user agrees", async () => {
    await showButton();
    await press(button());
    expect(bubble()?.getAttribute("role")).toBe("dialog");
    expect(bubble()?.getAttribute("aria-label")).toBe("Đồng bộ với máy khác");
    expect(bubble()?.querySelector("p")?.textContent).toBe(EXPLAIN);
    expect([...bubble()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Huỷ", "Đồng bộ"]);
    await press(byText(bubble()!, "button", "Huỷ"));
    expect(bubble()).toBeNull();
    expect(engine.asked).toEqual([]);

    await press(button());
    await press(byText(bubble()!, "button", "Đồng bộ"));
    expect(engine.asked).toEqual(["enable:n1"]);
    expect(localStorage.getItem("quorvane-sync-explained")).toBe("1");
    expect(bubble()).toBeNull();
    expect(button().getAttribute("aria-label")).toBe("Đang đồng bộ");
  });

  it("enables at once once explained, or when the storage cannot be read", async () => {
    localStorage.setItem("quorvane-sync-explained", "1");
    const NoteSyncButton = await showButton("n1");
    await press(button());
    expect(bubble()).toBeNull();
    expect(engine.asked).toEqual(["enable:n1"]);

    localStorage.clear();
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("storage unavailable");
    });
    await shown!.rerender(<NoteSyncButton engine={engine} noteId="n2" />);
    await press(button());
    expect(bubble()).toBeNull();
    expect(engine.asked).toEqual(["enable:n1", "enable:n2"]);
  });

  it("asks before it stops syncing, and disables only when confirmed", async () => {
    engine.set({ synced: ["n1"] });
    await showButton();
    await press(button());
    expect(bubble()?.getAttribute("aria-label")).toBe("Thôi đồng bộ");
    expect(bubble()?.querySelector("p")?.textContent).toBe(STOP);
    expect([...bubble()!.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Huỷ", "Thôi đồng bộ"]);
    await press(byText(bubble()!, "button", "Thôi đồng bộ"));
    expect(engine.asked).toEqual(["disable:n1"]);
    expect(bubble()).toBeNull();
    expect(button().getAttribute("aria-label")).toBe("Chưa đồng bộ");
  });

  it("closes its bubble when another note is shown or on a press outside", async () => {
    const NoteSyncButton = await showButton("n1");
    await press(button());
    await shown!.rerender(<NoteSyncButton engine={engine} noteId="n2" />);
    expect(bubble()).toBeNull();
    await press(button());
    expect(bubble()).not.toBeNull();
    await pressOutside();
    expect(bubble()).toBeNull();
    expect(engine.asked).toEqual([]);
  });

  it("shows the note's refusal beside the button", async () => {
    await showButton();
    expect(shown!.container.querySelector(".note-sync-error")).toBeNull();
    await changeEngine({ noteErrors: { n1: "Ghi chú quá lớn để đồng bộ (trên 4 MB).", n2: "Ghi chú này chưa đồng bộ được." } });
    expect(shown!.container.querySelector(".note-sync-error")?.textContent).toBe("Ghi chú quá lớn để đồng bộ (trên 4 MB).");
  });
});

describe("origin badge", () => {
  it.each([
    [{ note: { origin: "ios" } }, "Từ iPhone"],
    [{ note: { origin: "android" } }, "Từ Android"],
    [{ note: { origin: "shared" } }, "Được chia sẻ"],
    [{ note: { origin: "desktop" } }, null],
    [{ note: { origin: "toString" } }, null],
    [{ note: "ios" }, null],
    [undefined, null],
  ])("for a note carrying %j shows %j", async (syncCarry, text) => {
    const { default: OriginBadge } = await import("./OriginBadge");
    const note = { id: "n1", syncCarry } as unknown as Note;
    shown = await render(<OriginBadge note={note} />);
    expect(shown.container.querySelector(".origin-badge")?.textContent ?? null).toBe(text);
  });
});

describe("sync card", () => {
  const NOTES = [
    { id: "demo", isDemo: true },
    { id: "n1" },
    { id: "n2" },
    { id: "n3" },
  ] as Note[];

  async function showCard() {
    const { default: SyncCard } = await import("./SyncCard");
    shown = await render(<SyncCard engine={engine} notes={NOTES} />);
  }
  const card = () => shown!.container.querySelector("section")!;
  const row = (label: string) => [...card().querySelectorAll(".settings-row")].find((r) => r.querySelector(".settings-label")?.textContent === label)!;
  const hint = (label: string) => row(label).querySelector(".settings-hint")?.textContent ?? null;
  const field = () => card().querySelector<HTMLInputElement>('input[aria-label="Link chia sẻ"]')!;
  const saveButton = () => card().querySelector<HTMLButtonElement>(".shared-link-field button")!;
  const outcome = () => card().querySelector(".shared-link-outcome")?.textContent ?? null;
  const syncNowButton = () => row("Đồng bộ ngay").querySelector<HTMLButtonElement>("button")!;

  it("lays out its rows and its note, and shows the run's error in place of the note", async () => {
    await showCard();
    expect(card().querySelector("h2")?.textContent).toBe("Đồng bộ ghi chú");
    expect([...card().querySelectorAll(".settings-label")].map((l) => l.textContent)).toEqual([
      "Tự đồng bộ ghi chú mới",
      "Đồng bộ mọi ghi chú hiện có",
      "Mở link chia sẻ",
      "Đồng bộ ngay",
    ]);
    expect(hint("Tự đồng bộ ghi chú mới")).toBe("Ghi chú mới được đồng bộ ngay, không cần bật từng cái.");
    expect(hint("Mở link chia sẻ")).toBe("Link ghi chú người khác gửi bạn: lưu vào Ghi chú của bạn và các máy khác.");
    const note = () => card().querySelector(".settings-note")?.textContent;
    expect(note()).toBe(
      "Ghi chú bạn bật đồng bộ được lưu vào tài khoản Quorvane để mở trên iPhone và máy khác. Âm thanh và ảnh không được tải lên. Tối đa 2.000 ghi chú, 200 MB.",
    );
    await changeEngine({ error: "Chưa đồng bộ được vì không có mạng. Sẽ thử lại sau." });
    expect(note()).toBe("Chưa đồng bộ được vì không có mạng. Sẽ thử lại sau.");
    expect(field().placeholder).toBe(`Dán link ${HOST}/n/…`);
  });

  it("binds the switch to automatic sync", async () => {
    await showCard();
    const toggle = row("Tự đồng bộ ghi chú mới").querySelector<HTMLInputElement>('[role="switch"]')!;
    expect(toggle.checked).toBe(false);
    await press(toggle);
    expect(engine.asked).toEqual(["autoSync:true"]);
    expect(toggle.checked).toBe(true);
  });

  it("syncs every note only after confirming with their count, the demo note left out", async () => {
    await showCard();
    await press(byText(row("Đồng bộ mọi ghi chú hiện có"), "button", "Đồng bộ tất cả"));
    expect(hint("Đồng bộ mọi ghi chú hiện có")).toBe(
      "Mọi ghi chú trên máy này (3) được lưu vào tài khoản Quorvane. Âm thanh vẫn chỉ ở máy này.",
    );
    await press(byText(row("Đồng bộ mọi ghi chú hiện có"), "button", "Huỷ"));
    expect(hint("Đồng bộ mọi ghi chú hiện có")).toBeNull();
    expect(engine.asked).toEqual([]);

    await press(byText(row("Đồng bộ mọi ghi chú hiện có"), "button", "Đồng bộ tất cả"));
    await press(byText(row("Đồng bộ mọi ghi chú hiện có"), "button", "Đồng bộ 3 ghi chú"));
    expect(engine.asked).toEqual(["enableAll"]);
    expect(localStorage.getItem("quorvane-sync-explained")).toBe("1");
    expect(byText(row("Đồng bộ mọi ghi chú hiện có"), "button", "Đồng bộ tất cả")).toBeDefined();
  });

  it("shows the usage and the time of the last success, and spins during a run", async () => {
    engine.usageAnswer = { notes: 12, bytes: 1.55 * 1024 * 1024 };
    await showCard();
    expect(hint("Đồng bộ ngay")).toBe("Đã dùng 12 ghi chú · 1,6 MB");
    expect(syncNowButton().textContent).toBe("Đồng bộ");
    await press(syncNowButton());
    expect(engine.asked).toEqual(["syncNow"]);

    await changeEngine({ syncing: true });
    expect(syncNowButton().textContent).toBe("Đang đồng bộ…");
    expect(syncNowButton().disabled).toBe(true);
    expect(syncNowButton().querySelector("svg.spin")).not.toBeNull();

    engine.usageAnswer = { notes: 13, bytes: 3 * 1024 * 1024 };
    await changeEngine({ syncing: false, lastSynced: new Date(2025, 2, 7, 9, 5).getTime() });
    expect(syncNowButton().textContent).toBe("Lần cuối 09:05");
    expect(syncNowButton().disabled).toBe(false);
    expect(hint("Đồng bộ ngay")).toBe("Đã dùng 13 ghi chú · 3 MB");

    // A failed run leaves the usage as it was; a failed usage request leaves the hint out.
    engine.usageAnswer = new Error("offline");
    await changeEngine({ error: "Chưa đồng bộ được vì không có mạng. Sẽ thử lại sau." });
    expect(hint("Đồng bộ ngay")).toBe("Đã dùng 13 ghi chú · 3 MB");
    await changeEngine({ error: null, lastSynced: new Date(2025, 2, 7, 9, 6).getTime() });
    expect(hint("Đồng bộ ngay")).toBeNull();
  });

  it("saves a shared note from a pasted link and asks for a sync", async () => {
    await showCard();
    expect(saveButton().textContent).toBe("Lưu");
    expect(saveButton().disabled).toBe(true);
    await typeInto(field(), `  https://${HOST}/n/${TOKEN}/ `);
    expect(saveButton().disabled).toBe(false);
    await press(saveButton());
    const call = fake.calls.find((c) => c.command === "share_call")!;
    expect(call.wire).toEqual({ function: "copy_share", args: { p_token: TOKEN } });
    expect(saveButton().textContent).toBe("Đang lưu…");
    expect(saveButton().disabled).toBe(true);
    call.resolve({ note_id: "0a1b" });
    await tick();
    expect(outcome()).toBe("Đã lưu vào Ghi chú.");
    expect(field().value).toBe("");
    expect(engine.asked).toEqual(["syncNow"]);
  });

  it.each([
    ["not a link", () => undefined, `Đây không phải link chia sẻ Quorvane (${HOST}/n/…).`],
    [TOKEN, () => ({ error: "not_found" }), "Link này không còn dùng được."],
    [TOKEN, () => ({}), "Chưa chia sẻ được ghi chú này."],
    [
      TOKEN,
      () => {
        throw "signed_out";
      },
      "Hãy đăng nhập tài khoản Quorvane để đồng bộ ghi chú.",
    ],
  ])("keeps the link %j and shows why it was not saved", async (text, answer, message) => {
    fake.respond("share_call", answer);
    await showCard();
    await typeInto(field(), text);
    // Enter in the field submits its form.
    await act(async () => field().form!.requestSubmit());
    await tick();
    expect(outcome()).toBe(message);
    expect(field().value).toBe(text);
    expect(engine.asked).toEqual([]);
    if (text === "not a link") expect(fake.calls.some((c) => c.command === "share_call")).toBe(false);
  });
});
